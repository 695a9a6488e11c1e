#include "ui/program_style.h"

#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>
#include <qdrawutil.h>

namespace {
// How far the title stands in from the frame's left edge, so that the
// frame's corner shows before it.
constexpr int kTitleIndent = 8;
// The gap left in the top line on each side of the title.
constexpr int kTitleGap = 2;
}  // namespace

ProgramStyle::ProgramStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void ProgramStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                      const QWidget* widget) const
{
    const auto* group = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || !group || !(group->subControls & SC_GroupBoxFrame)) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    QStyleOptionFrame frame;
    frame.QStyleOption::operator=(*group);
    frame.features = group->features;
    frame.lineWidth = group->lineWidth;
    frame.midLineWidth = group->midLineWidth;
    frame.rect = proxy()->subControlRect(control, group, SC_GroupBoxFrame, widget);
    QRect title;
    if (!group->text.isEmpty())
        title = proxy()->subControlRect(control, group, SC_GroupBoxLabel, widget);
    if (group->subControls & SC_GroupBoxCheckBox)
        title |= proxy()->subControlRect(control, group, SC_GroupBoxCheckBox, widget);
    painter->save();
    painter->setClipRegion(QRegion(group->rect) - title.adjusted(-kTitleGap, 0, kTitleGap, 0));
    proxy()->drawPrimitive(PE_FrameGroupBox, &frame, painter, widget);
    painter->restore();
    // The title and check box as Fusion draws them, at the places above.
    QStyleOptionGroupBox rest = *group;
    rest.subControls &= ~SC_GroupBoxFrame;
    QProxyStyle::drawComplexControl(control, &rest, painter, widget);
}

void ProgramStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const
{
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    if (element != PE_FrameGroupBox || !frame) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    // Qt's etched group box frame (QCommonStyle's), exactly on the given
    // rectangle; a flat group box has only the top line.
    const QRect& r = frame->rect;
    if (frame->features & QStyleOptionFrame::Flat)
        qDrawShadeLine(painter, r.left(), r.top(), r.right(), r.top(), frame->palette, true, frame->lineWidth,
                       frame->midLineWidth);
    else
        qDrawShadeRect(painter, r, frame->palette, true, frame->lineWidth, frame->midLineWidth);
}

QRect ProgramStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                                   const QWidget* widget) const
{
    QRect rect = QProxyStyle::subControlRect(control, option, subControl, widget);
    const auto* group = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || !group)
        return rect;
    switch (subControl) {
    case SC_GroupBoxLabel:
    case SC_GroupBoxCheckBox:
        rect.translate(group->direction == Qt::RightToLeft ? -kTitleIndent : kTitleIndent, 0);
        break;
    case SC_GroupBoxFrame:
        // The top line through the middle of the title, or of the check box.
        if (!group->text.isEmpty() || (group->subControls & SC_GroupBoxCheckBox)) {
            const QRect title = subControlRect(control, option,
                                               group->text.isEmpty() ? SC_GroupBoxCheckBox : SC_GroupBoxLabel, widget);
            rect = group->rect;
            rect.setTop(title.center().y());
        }
        break;
    default:
        break;
    }
    return rect;
}
