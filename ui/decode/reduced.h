#pragma once
// What the readers that shrink while they decode share: the sizes a reduced
// decode also averages the picture to, exactly, in the same pass.
#include "ui/area_average.h"

#include <QList>
#include <QSize>
#include <QTransform>

// The icon sides. A reduced decode's sides are multiples of 32
// (ReducedDecodeSize), so the icons' cells fall on its pixel edges and their
// exact averages come out of the same sums.
inline constexpr int kIconSides[] = {32, 16};

// Starts `average` for a reduced decode: 16-bit codes at the reduced size,
// and the icon sizes beside it.
inline bool StartReduced(AreaAverage& average, const Footprints& x, const Footprints& y, bool alpha,
                         std::size_t rowBytes)
{
    if (!average.start(x, y, alpha, AreaAverage::Output::Codes16, rowBytes))
        return false;
    for (int n : kIconSides)
        average.alsoAverageTo(QSize(n, n));
    return true;
}

// The upright picture for an orientation as EXIF and TIFF store it (tag
// 0x0112: 1 upright, 2 mirrored, 3 turned half, 4 flipped, 5 to 8 the same
// with a quarter turn). Averaging commutes with mirroring and turning, so the
// readers average the rows as stored and turn only the small results.
inline QImage Upright(const QImage& image, int orientation)
{
    QTransform t;
    switch (orientation) {
    case 2: return image.mirrored(true, false);
    case 3: t.rotate(180); break;
    case 4: return image.mirrored(false, true);
    case 5: return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6: t.rotate(90); break;
    case 7: return image.transformed(QTransform().rotate(-90)).mirrored(true, false);
    case 8: t.rotate(-90); break;
    default: return image;
    }
    return image.transformed(t);
}

// A finished reduced decode: the result, and the icon averages into
// `averages`, each turned upright.
inline QImage FinishReduced(const AreaAverage& average, int orientation, QList<QImage>* averages)
{
    for (const QImage& a : average.alsoImages())
        averages->append(Upright(a, orientation));
    return Upright(average.image(), orientation);
}
