#pragma once
// The program's widget style: Fusion, with group box titles on the top line
// of their frames.
//
// The fixed layouts place a group's controls right below its title (the
// editor's pen radios 14 pixels down a 36-pixel group), as for a frame whose
// top line runs through the middle of the title. Qt 6.4's Fusion draws the
// frame below the whole title instead, so that its top line crossed those
// radios. Here the frame starts at the middle of the title, with a gap where
// the title stands, and is Qt's etched group box frame: Fusion's own frame
// is always drawn a title's height below the top of the area it is given.
#include <QProxyStyle>

class ProgramStyle final : public QProxyStyle {
public:
    ProgramStyle();

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                         const QWidget* widget = nullptr) const override;
};
