/*
 * Paints a button bevel with a swatch of the current colour; a click runs a modal colour dialog,
 * whose result goes through setColour to be stored, repainted and signalled.
 */
#include "ui/colour_picker.h"

#include <QColorDialog>
#include <QPainter>
#include <QStyleOptionButton>

ColourPicker::ColourPicker(QWidget* parent, const QString& objectName, QPoint position, QSize size)
    : QAbstractButton(parent)
{
    setObjectName(objectName);
    setGeometry(QRect(position, size));
    setFixedSize(size);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("选择画笔颜色"));
    connect(this, &QAbstractButton::clicked, this, &ColourPicker::choose);
}

void ColourPicker::setColour(Colour colour)
{
    // Drops the top byte, so kDefaultFaceColour is stored and emitted as black.
    colour_ = colour & 0x00FFFFFFu;
    update();
    emit colourChanged(colour_);
}

void ColourPicker::choose()
{
    const QColor chosen = QColorDialog::getColor(ToQColor(colour_), window(), QStringLiteral("选择颜色"));
    // A cancelled dialog returns an invalid colour: nothing changes and no signal goes out.
    if (chosen.isValid())
        setColour(FromQColor(chosen));
}

void ColourPicker::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionButton option;
    option.initFrom(this);
    option.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
    style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, this);
    // drawRect reaches one pixel past the rectangle, so these uneven insets leave 5 pixels on each
    // side.
    const QRect swatch = rect().adjusted(5, 5, -6, -6);
    painter.fillRect(swatch, ToQColor(colour_));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawRect(swatch);
}
