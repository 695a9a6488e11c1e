/*
 * Draws into an off-screen image and copies it to the screen when Qt asks for a repaint. Each
 * drawing call changes the image first and then marks the touched area stale, so the paint handler
 * needs no record of what was drawn. Changes to the background colour, picture or placement all go
 * through one reset that refills the image. Image and widget coordinates differ by the border
 * width, added when a repaint is requested and subtracted from mouse positions.
 */
#include "ui/canvas.h"

#include "picture/resample.h"

#include <QBuffer>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

Canvas::Canvas(QWidget* parent, const QString& objectName, QPoint position, QSize outer, int border)
    : QWidget(parent), border_(border)
{
    setObjectName(objectName);
    setAttribute(Qt::WA_StaticContents);
    // Moves are reported with or without a button held.
    setMouseTracking(true);
    setGeometry(QRect(position, outer));
    setFixedSize(outer);
    // The image is sized here once, which the fixed widget size keeps valid. An outer size of
    // 100x80 with border 2 gives 96x76; each side must exceed twice the border, or the image is
    // null.
    image_ = QImage(outer.width() - 2 * border, outer.height() - 2 * border, QImage::Format_RGB32);
    image_.fill(resolvedBackColour());
}

QColor Canvas::resolvedBackColour() const
{
    // The marker has its top byte set, which Rgb() never produces, so it cannot be confused with
    // black.
    if (backColour_ == kDefaultFaceColour)
        return palette().color(QPalette::Window);
    return ToQColor(backColour_);
}

void Canvas::setBackColour(Colour colour)
{
    backColour_ = colour;
    clear();
}

void Canvas::setBackgroundPicture(const QByteArray& bytes)
{
    backgroundBytes_ = bytes;
    backgroundName_.clear();
    // Follows the bytes, not the decoding: a picture that fails to decode still counts as set.
    hasBackground_ = !bytes.isEmpty();
    backgroundDecoded_ = hasBackground_ ? DecodePicture(bytes) : Picture{};
    clear();
}

void Canvas::setBackgroundFile(const QByteArray& bytes, const Picture& decoded, const QString& name)
{
    backgroundBytes_ = bytes;
    backgroundName_ = name;
    hasBackground_ = true;
    backgroundDecoded_ = decoded;
    clear();
}

void Canvas::setBackgroundPlacement(Placement placement)
{
    placement_ = placement;
    clear();
}

void Canvas::clear()
{
    // The fill comes first because the picture is composited over it and may be partly
    // transparent.
    image_.fill(resolvedBackColour());
    if (!backgroundDecoded_.isNull()) {
        const QSize area = image_.size();
        if (placement_ == Placement::FitCentred) {
            // A 400x100 picture in a 200x100 area becomes 200x50, placed at top 25. A very flat
            // one could round to height 0, which drawPicture would take as a request for its own
            // size, hence the minimum of 1.
            const QSize fitted =
                backgroundDecoded_.fullSize.scaled(area, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
            drawPicture(backgroundDecoded_, (area.width() - fitted.width()) / 2,
                        (area.height() - fitted.height()) / 2, fitted.width(), fitted.height());
        } else {
            drawPicture(backgroundDecoded_, 0, 0);
        }
    }
    // The picture's own repaint covers only its rectangle, while the fill changed the whole area.
    update();
}

void Canvas::drawPicture(const Picture& picture, int left, int top, int width, int height)
{
    if (picture.isNull())
        return;
    const bool scaled = width > 0 && height > 0;
    QImage source = scaled ? picture.bestFor(QSize(width, height)) : picture.image;
    if (source.isNull())
        return;
    if (scaled && source.size() != QSize(width, height))
        source = ScalePicture(source, width, height);
    drawImage(source, left, top);
}

void Canvas::drawImage(const QImage& image, int left, int top)
{
    if (image.isNull())
        return;
    QPainter painter(&image_);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QPoint(left, top), image);
    painter.end();
    repaintArea(QRect(left, top, image.width(), image.height()));
}

void Canvas::drawRect(int left, int top, int right, int bottom)
{
    if (right <= left || bottom <= top)
        return;
    QPainter painter(&image_);
    const QRect box(left, top, right - left, bottom - top);
    painter.fillRect(box, ToQColor(fillColour_));
    if (outlinePen_.style() != Qt::NoPen) {
        // A 1-pixel outline on the box's own edge pixels (the last column and
        // row inside the exclusive bounds).
        painter.setPen(outlinePen_);
        painter.setBrush(Qt::NoBrush);
        // With a 1-pixel pen QPainter reaches one pixel past the given width: a box over columns 2
        // to 5 is passed as 3 wide, not 4.
        painter.drawRect(box.adjusted(0, 0, -1, -1));
    }
    painter.end();
    repaintArea(box);
}

void Canvas::setPixel(int x, int y, Colour colour)
{
    if (!image_.rect().contains(x, y))
        return;
    image_.setPixel(x, y, ToQColor(colour).rgb());
    repaintArea(QRect(x, y, 1, 1));
}

QByteArray Canvas::capture() const
{
    // Qt's BMP writer stores an image without alpha as 24 bits per pixel,
    // bottom row first, with the pixel array at the end of the file.
    QByteArray bmp;
    QBuffer buffer(&bmp);
    buffer.open(QIODevice::WriteOnly);
    image_.convertToFormat(QImage::Format_RGB888).save(&buffer, "BMP");
    return bmp;
}

void Canvas::repaintArea(const QRect& area)
{
    update(area.translated(border_, border_));
}

void Canvas::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect area = event->rect().intersected(QRect(QPoint(border_, border_), image_.size()));
    painter.drawImage(area.topLeft(), image_, area.translated(-border_, -border_));
    if (border_ > 0) {
        QStyleOptionFrame frame;
        frame.initFrom(this);
        frame.rect = rect();
        frame.lineWidth = border_;
        frame.midLineWidth = 0;
        frame.state |= QStyle::State_Sunken;
        // The clip leaves only the border ring, so the style cannot paint over the image.
        painter.setClipRegion(QRegion(rect()) - QRegion(QRect(QPoint(border_, border_), image_.size())));
        style()->drawPrimitive(QStyle::PE_Frame, &frame, &painter, this);
    }
}

void Canvas::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        const QPoint p = event->position().toPoint() - QPoint(border_, border_);
        emit leftPressed(p.x(), p.y());
    }
    QWidget::mousePressEvent(event);
}

void Canvas::mouseMoveEvent(QMouseEvent* event)
{
    // Positions can be negative or beyond the drawing area: with border 2, widget point (0, 5) is
    // reported as (-2, 3).
    const QPoint p = event->position().toPoint() - QPoint(border_, border_);
    emit mouseMoved(p.x(), p.y());
    QWidget::mouseMoveEvent(event);
}

void Canvas::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        const QPoint p = event->position().toPoint() - QPoint(border_, border_);
        emit leftReleased(p.x(), p.y());
    }
    QWidget::mouseReleaseEvent(event);
}
