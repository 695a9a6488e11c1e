/*
 * Converts packed colours to and from QColor, and keeps a control's background and text colours
 * twice: in a dynamic property and in its palette. The setters write both, while the getters read
 * the property first, so a stored value reads back exactly, including the default marker that no
 * palette could express.
 */
#include "ui/colour.h"

#include <QPalette>
#include <QVariant>
#include <QWidget>

namespace {
constexpr const char* kBackProperty = "vantrelBackColour";
constexpr const char* kTextProperty = "vantrelTextColour";
}  // namespace

QColor ToQColor(Colour colour)
{
    // Bits above the low 24 are dropped: 0x000080FF gives red 255, green 128, blue 0.
    // kDefaultFaceColour would come out black, so SetBackColour tests for it before converting.
    return QColor(int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF));
}

Colour FromQColor(const QColor& colour)
{
    return Rgb(colour.red(), colour.green(), colour.blue());
}

Colour BackColour(const QWidget* control)
{
    const QVariant v = control->property(kBackProperty);
    return v.isValid() ? Colour(v.toUInt()) : kDefaultFaceColour;
}

void SetBackColour(QWidget* control, Colour colour)
{
    control->setProperty(kBackProperty, QVariant::fromValue(uint(colour)));
    QPalette pal = control->palette();
    if (colour == kDefaultFaceColour) {
        // Back to the face colour the control inherits from its window.
        pal.setBrush(QPalette::Window, control->parentWidget() ? control->parentWidget()->palette().window()
                                                               : QPalette().window());
        control->setAutoFillBackground(false);
    } else {
        pal.setColor(QPalette::Window, ToQColor(colour));
        control->setAutoFillBackground(true);
    }
    control->setPalette(pal);
}

Colour TextColour(const QWidget* control)
{
    const QVariant v = control->property(kTextProperty);
    // Until SetTextColour has run, the palette's own text colour answers.
    return v.isValid() ? Colour(v.toUInt()) : FromQColor(control->palette().color(QPalette::WindowText));
}

void SetTextColour(QWidget* control, Colour colour)
{
    control->setProperty(kTextProperty, QVariant::fromValue(uint(colour)));
    QPalette pal = control->palette();
    pal.setColor(QPalette::WindowText, ToQColor(colour));
    pal.setColor(QPalette::Text, ToQColor(colour));
    control->setPalette(pal);
}
