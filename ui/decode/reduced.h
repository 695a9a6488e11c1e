#pragma once
// What the readers that shrink while they decode share: the sizes a reduced
// decode also averages the picture to, exactly, in the same pass.
#include "ui/area_average.h"

#include <QSize>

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
