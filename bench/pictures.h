#pragma once
// Pictures the benchmarks generate, shared by more than one of them.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPolygonF>

// A hard-edged logo: flat shapes of a few colours, edges not smoothed, some
// of them thin, on white (or on nothing, with `alpha`).
inline QImage LogoLike(int w, int h, bool alpha, QImage::Format format = QImage::Format_Invalid)
{
    if (format == QImage::Format_Invalid)
        format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    QImage image(w, h, format);
    image.fill(alpha ? QColor(0, 0, 0, 0) : QColor(Qt::white));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.scale(w / 100.0, h / 100.0);
    p.setBrush(QColor(200, 16, 46));
    p.drawEllipse(QRectF(7.3, 9.1, 41.2, 58.7));
    p.setBrush(QColor(0, 82, 147));
    p.drawRect(QRectF(54.6, 11.3, 33.1, 32.9));
    p.setBrush(Qt::black);
    p.drawPolygon(QPolygonF({QPointF(51.7, 88.4), QPointF(93.2, 86.9), QPointF(71.9, 51.3)}));
    p.setBrush(QColor(255, 205, 0));
    for (int i = 0; i < 12; ++i)
        p.drawRect(QRectF(3.7 + i * 3.9, 74.2, 1.3, 21.5));
    p.setBrush(QColor(0, 150, 57));
    p.drawEllipse(QRectF(20.2, 24.7, 13.3, 17.9));
    p.end();
    return image;
}
