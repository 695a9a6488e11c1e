/*
 * Decodes bytes with Qt's image reader and, for icons and cursors, keeps every frame that decodes
 * so that a drawing can pick the closest one. DecodePicture also uses bestFor to choose the
 * default image; other formats are read once and leave the list empty.
 */
#include "ui/picture.h"

#include <QBuffer>
#include <QImageReader>

QImage Picture::bestFor(QSize target) const
{
    if (images.isEmpty() || !target.isValid())
        return image;
    const QImage* best = nullptr;
    auto area = [](const QImage& i) { return qint64(i.width()) * i.height(); };
    // Fit is judged by area. For a 32 x 32 target and square frames of 16, 48 and 256, 48 replaces
    // 16 because it fits, and 256 then loses as the larger fit.
    const qint64 want = qint64(target.width()) * target.height();
    for (const QImage& candidate : images) {
        if (!best) {
            best = &candidate;
            continue;
        }
        const qint64 a = area(candidate), b = area(*best);
        const bool candFits = a >= want, bestFits = b >= want;
        bool better;
        if (a == b)
            better = candidate.depth() > best->depth();
        else if (candFits != bestFits)
            better = candFits;
        else
            better = candFits ? a < b : a > b;
        if (better)
            best = &candidate;
    }
    return *best;
}

Picture DecodePicture(const QByteArray& bytes)
{
    Picture pic;
    if (bytes.isEmpty()) {
        pic.error = QStringLiteral("no picture");
        return pic;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    if (reader.format() == "ico" || reader.format() == "cur") {
        do {
            QImage frame = reader.read();
            if (!frame.isNull())
                pic.images.append(frame);
        } while (reader.jumpToNextImage());
        // The first frame's size sets the default, so a deeper frame of equal area replaces it.
        if (!pic.images.isEmpty())
            pic.image = pic.bestFor(pic.images.constFirst().size());
    } else {
        pic.image = reader.read();
    }
    if (pic.image.isNull())
        pic.error = reader.errorString().isEmpty() ? QStringLiteral("not a picture") : reader.errorString();
    return pic;
}
