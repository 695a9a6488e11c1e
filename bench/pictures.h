#pragma once
// Pictures the benchmarks generate, shared by more than one of them.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>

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

// Line art and text, like a diagram or a screenshot: white, a black frame one
// pixel wide at the very edge, boxes with one- and two-pixel outlines, thin
// diagonal lines, and lines of text in a few sizes; edges not smoothed but
// the text's.
inline QImage DiagramLike(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(Qt::black, 1));
    p.drawRect(0, 0, w - 1, h - 1);
    const int cols = std::max(1, w / 240), rows = std::max(1, h / 160);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const QRect box(c * w / cols + 17, r * h / rows + 13, w / cols - 37, h / rows - 31);
            p.setPen(QPen((r + c) % 3 ? Qt::black : QColor(0, 60, 160), (r + c) % 2 + 1));
            p.setBrush((r * cols + c) % 4 == 1 ? QColor(255, 244, 200) : QColor(Qt::white));
            p.drawRect(box);
            p.setPen(QPen(Qt::black, 1));
            p.drawLine(box.left() + 4, box.top() + 22, box.right() - 4, box.top() + 22);
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPixelSize(10 + (r + 2 * c) % 4 * 2);
            p.setFont(font);
            p.setRenderHint(QPainter::TextAntialiasing, true);
            p.drawText(box.adjusted(6, 2, -4, 0), Qt::AlignLeft | Qt::AlignTop,
                       QStringLiteral("ClassName%1\n+ field: int\n+ method(): void\n- other: QString").arg(r * cols + c));
            if (c + 1 < cols)
                p.drawLine(box.right(), box.center().y(), box.right() + 37, box.center().y() + 9);
        }
    p.end();
    return image;
}

// Gradients and fine noise, like a photo.
inline QImage NoisyGradient(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int n = int(seed >> 28) - 8;
            line[x] = qRgb(std::clamp(x * 255 / w + n, 0, 255), std::clamp(y * 255 / h + n, 0, 255),
                           std::clamp(255 - (x * 255 / w + y * 255 / h) / 2 + n, 0, 255));
        }
    }
    return image;
}
