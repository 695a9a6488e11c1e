#pragma once
// A drawing canvas: a widget that owns a persistent image. Everything drawn
// goes into the image, which survives while the widget is hidden and is what
// a capture reads. The border lies outside the drawing area, so mouse
// positions and drawing coordinates are both drawing-area pixels.
#include "ui/colour.h"
#include "picture/picture.h"

#include <QByteArray>
#include <QImage>
#include <QPen>
#include <QWidget>

class Canvas : public QWidget {
    Q_OBJECT
public:
    // How the background picture is placed: at its own size from the top-left
    // corner, or fitted inside the drawing area with its aspect ratio, centred.
    enum class Placement { TopLeft, FitCentred };

    // `outer` is the outer size; the drawing area is `outer` less `border` on each side.
    Canvas(QWidget* parent, const QString& objectName, QPoint position, QSize outer, int border = 0);

    QSize drawingSize() const { return image_.size(); }
    int border() const { return border_; }
    const QImage& image() const { return image_; }

    Colour backColour() const { return backColour_; }
    void setBackColour(Colour colour);

    Colour fillColour() const { return fillColour_; }
    void setFillColour(Colour colour) { fillColour_ = colour; }
    void setOutlinePen(const QPen& pen) { outlinePen_ = pen; }

    // Setting the background picture restarts the canvas from its background,
    // erasing earlier drawing; empty bytes mean none. The bytes are decoded here,
    // once, and the decoded picture kept for whoever draws it.
    void setBackgroundPicture(const QByteArray& bytes);
    // As setBackgroundPicture, for the whole content of the picture file
    // `name`, decoded already: the bytes of an empty file are a picture too,
    // one that does not decode.
    void setBackgroundFile(const QByteArray& bytes, const Picture& decoded, const QString& name = {});
    // The file the background picture came from, where it came from one.
    const QString& backgroundName() const { return backgroundName_; }
    // Whether a background picture is set, decodable or not.
    bool hasBackgroundPicture() const { return hasBackground_; }
    const QByteArray& backgroundPicture() const { return backgroundBytes_; }
    const Picture& backgroundDecoded() const { return backgroundDecoded_; }
    void setBackgroundPlacement(Placement placement);

    // Draws a picture with its top-left corner at (left, top), scaled to
    // width x height when both are given, else at its own size. It is
    // composited over what the canvas holds; a null picture draws nothing.
    void drawPicture(const Picture& picture, int left, int top, int width = -1, int height = -1);
    // Draws an image at its own size with its top-left corner at (left, top),
    // composited over what the canvas holds.
    void drawImage(const QImage& image, int left, int top);
    // Outlined with the outline pen and filled with the fill colour; right and bottom excluded.
    void drawRect(int left, int top, int right, int bottom);
    void setPixel(int x, int y, Colour colour);
    // Back to the background colour and background picture; drawing is erased.
    void clear();
    // The drawing area as a BMP file: 24 bits per pixel, rows bottom-up,
    // blue-green-red, the pixel array last.
    QByteArray capture() const;

signals:
    void leftPressed(int x, int y);
    void mouseMoved(int x, int y);
    void leftReleased(int x, int y);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QColor resolvedBackColour() const;
    void repaintArea(const QRect& area);

    int border_ = 0;
    QImage image_;
    Colour backColour_ = kDefaultFaceColour;
    Colour fillColour_ = 0;
    QPen outlinePen_{Qt::black, 1};
    QByteArray backgroundBytes_;
    QString backgroundName_;
    bool hasBackground_ = false;
    Picture backgroundDecoded_;
    Placement placement_ = Placement::TopLeft;
};
