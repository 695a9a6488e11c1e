#pragma once
// Colour values as the program stores them (0x00BBGGRR, red in the low byte)
// and the colour properties of controls.
#include "icon/icon_templates.h"

#include <QColor>

class QWidget;

// Marks a control's default background (the window's face colour). Controls
// whose background is left at its default hold it; writing it back restores it.
inline constexpr Colour kDefaultFaceColour = 0xFF000000u;

inline constexpr Colour Rgb(int r, int g, int b)
{
    return Colour(r & 0xFF) | Colour(g & 0xFF) << 8 | Colour(b & 0xFF) << 16;
}

QColor ToQColor(Colour colour);
Colour FromQColor(const QColor& colour);

// The background colour of a control, kDefaultFaceColour while it is at its default.
Colour BackColour(const QWidget* control);
void SetBackColour(QWidget* control, Colour colour);
Colour TextColour(const QWidget* control);
void SetTextColour(QWidget* control, Colour colour);
