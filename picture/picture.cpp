// A decoded picture's sizes and entries. DecodePicture, which calls every
// reader, is in decode_picture.cpp, so that a program that only handles
// decoded pictures (the command line's) links none of the image libraries.
#include "picture/picture.h"

#include <algorithm>

// An empty size comes back unchanged. 6000x4000 gives 768x512.
QSize ReducedDecodeSize(QSize full)
{
    if (full.isEmpty() || (full.width() <= kGridSide && full.height() <= kGridSide))
        return full;
    // A very thin picture would round to nothing: 10000x5 scales to 768x0, raised here to 768x1.
    return full.scaled(kGridSide, kGridSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QSize AverageSize(int n, QSize full, bool keepAspect)
{
    QSize size(n, n);
    if (keepAspect && !full.isEmpty() && full.width() != full.height()) {
        const bool wide = full.width() > full.height();
        const qint64 longer = wide ? full.width() : full.height(), shorter = wide ? full.height() : full.width();
        // n * shorter / longer, rounded half up, in integers.
        const int across = int(std::max<qint64>((2 * n * shorter + longer) / (2 * longer), 1));
        size = wide ? QSize(n, across) : QSize(across, n);
    }
    return size;
}

QImage Picture::bestFor(QSize target) const
{
    // Averages never exceed the picture's own sides, so for a 100x40 picture a 48x48 target must
    // look for 48x40.
    const QSize clipped = fullSize.isEmpty() ? target : target.boundedTo(fullSize);
    for (const QImage& average : averages)
        if (average.size() == target || average.size() == clipped)
            return average;
    if (images.isEmpty() || target.isEmpty())
        return image;
    const qsizetype best = entryFor(target);
    return best < 0 ? image : images[best];
}

// A single pass keeps the best index so far. With entries of 16, 32 and 64 square, a target of 24
// gives 32, and a target of 100 gives 64.
qsizetype Picture::entryFor(QSize target, bool all) const
{
    const qsizetype count = all ? sizes.size() : images.size();
    auto sizeOf = [this](qsizetype i) { return i < sizes.size() ? sizes[i] : images[i].size(); };
    auto depthOf = [this](qsizetype i) { return i < depths.size() ? depths[i] : images[i].depth(); };
    // Widened before multiplying, since 65535 x 65535 overflows an int.
    auto area = [](QSize s) { return qint64(s.width()) * s.height(); };
    auto covers = [target](QSize s) { return s.width() >= target.width() && s.height() >= target.height(); };
    // Rank: exact size first, then entries that cover the target (smaller is
    // better), then the rest (larger is better); within a rank the deepest;
    // among equals the first.
    auto rank = [&](qsizetype i) {
        const QSize s = sizeOf(i);
        if (s == target)
            return 0;
        return covers(s) ? 1 : 2;
    };
    qsizetype best = -1;
    for (qsizetype i = 0; i < count; ++i) {
        // Entries left undecoded are skipped so that bestFor never returns a null one; with `all`
        // only the listed sizes and depths matter.
        if (!all && images[i].isNull())
            continue;
        if (best < 0) {
            best = i;
            continue;
        }
        const int ri = rank(i), rb = rank(best);
        if (ri != rb) {
            if (ri < rb)
                best = i;
            continue;
        }
        const qint64 ai = area(sizeOf(i)), ab = area(sizeOf(best));
        if (ai != ab) {
            if ((ri == 1 && ai < ab) || (ri == 2 && ai > ab))
                best = i;
            continue;
        }
        // Strictly deeper, so a full tie keeps the earlier entry.
        if (depthOf(i) > depthOf(best))
            best = i;
    }
    return best;
}
