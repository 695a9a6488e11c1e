#include "picture/footprint_sums.h"

#include <algorithm>
#include <numeric>
#include <type_traits>

using area_average_detail::FitsNarrow;

Footprints Footprints::Of(std::uint32_t sources, std::uint32_t targets)
{
    const std::uint32_t g = sources && targets ? std::gcd(sources, targets) : 1;
    return {sources, targets, targets / g, sources / g};
}

std::vector<FootprintSums::Span> FootprintSums::SpansOf(const Footprints& f)
{
    // Target pixel j covers [j * cell, (j + 1) * cell): the source pixels it
    // touches and how much of the first and the last.
    std::vector<Span> spans(f.targets);
    for (std::uint32_t j = 0; j < f.targets; ++j) {
        const std::uint64_t lo = std::uint64_t(j) * f.cell, hi = lo + f.cell;
        Span& s = spans[j];
        s.first = std::uint32_t(lo / f.step);
        s.last = std::uint32_t(std::min<std::uint64_t>((hi - 1) / f.step, f.sources - 1));
        s.firstUnits = std::min(hi, (std::uint64_t(s.first) + 1) * f.step) - lo;
        s.lastUnits = hi - std::uint64_t(s.last) * f.step;
    }
    return spans;
}

void FootprintSums::Sums::assign(std::size_t count, bool wideSums)
{
    wide = wideSums;
    if (wide) {
        full.assign(count, 0);
        narrow = {};
    } else {
        narrow.assign(count, 0);
        full = {};
    }
}

bool FootprintSums::start(const Footprints& x, const Footprints& y, bool alpha, AverageOutput output)
{
    xs_ = x;
    ys_ = y;
    alpha_ = alpha;
    output_ = output;
    image_ = QImage();
    if (output != AverageOutput::None) {
        const QImage::Format format = output == AverageOutput::Codes8 ? (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32)
                                      : alpha                         ? QImage::Format_RGBA64
                                                                      : QImage::Format_RGBX64;
        image_ = QImage(int(x.targets), int(y.targets), format);
        if (image_.isNull())
            return false;
    }
    spans_ = SpansOf(x);
    rowSums_.assign(std::size_t(x.targets) * 4, 0);
    cellSince_.assign(x.targets, 0);
    y_ = outY_ = 0;
    levels_.clear();
    setAlphaMax(65535);  // the widest any layout needs, until the first row says
    return true;
}

bool FootprintSums::alsoAverageTo(QSize size)
{
    if (size.isEmpty() || std::uint32_t(size.width()) > xs_.targets || std::uint32_t(size.height()) > ys_.targets)
        return false;
    Level level;
    level.size = size;
    // The smallest earlier size that this one divides: its sums are whole
    // sums of that one's cells, and the fewest to add.
    std::uint32_t pw = xs_.targets, ph = ys_.targets;
    Sum parentArea = Sum(xs_.cell) * ys_.cell;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        const Level& l = levels_[i];
        if (l.size.width() % size.width() == 0 && l.size.height() % size.height() == 0 &&
            std::uint64_t(l.size.width()) * l.size.height() < std::uint64_t(pw) * ph) {
            level.parent = int(i);
            pw = std::uint32_t(l.size.width());
            ph = std::uint32_t(l.size.height());
            parentArea = l.area;
        }
    }
    level.xs = Footprints::Of(pw, std::uint32_t(size.width()));
    level.ys = Footprints::Of(ph, std::uint32_t(size.height()));
    level.spans = SpansOf(level.xs);
    level.area = parentArea * level.xs.cell * level.ys.cell;
    level.image = QImage(size, alpha_ ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (level.image.isNull())
        return false;
    levels_.push_back(std::move(level));
    chooseWidths(unsigned(alphaMax_));
    return true;
}

// The sums of each size in 64 bits where a whole cell of it fits there. A
// size's cells are at least as large as its parent's, so a narrow size has a
// narrow parent.
void FootprintSums::chooseWidths(unsigned alphaMax)
{
    const std::size_t width = std::size_t(xs_.targets) * 4;
    const bool wide = !FitsNarrow(Sum(xs_.cell) * ys_.cell, alphaMax);
    if (sums_.wide != wide || (wide ? sums_.full.size() : sums_.narrow.size()) != width)
        sums_.assign(width, wide);
    for (Level& l : levels_) {
        const std::size_t n = std::size_t(l.size.width()) * 4;
        const bool w = !FitsNarrow(l.area, alphaMax);
        if (l.sums.wide != w || (w ? l.sums.full.size() : l.sums.narrow.size()) != n) {
            l.sums.assign(n, w);
            l.across.assign(n, w);
        }
    }
}

void FootprintSums::setAlphaMax(unsigned alphaMax)
{
    alphaMax_ = alphaMax;
    chooseWidths(alphaMax);
}

void FootprintSums::setPalette(const QRgb* colours, int count)
{
    const std::uint32_t* lin = srgb::Linear8();
    palette_.fill(0);
    for (int i = 0; i < 256; ++i) {
        const QRgb c = i < count ? colours[i] : qRgb(0, 0, 0);
        std::uint32_t* e = palette_.data() + 4 * i;
        e[0] = lin[qRed(c)], e[1] = lin[qGreen(c)], e[2] = lin[qBlue(c)], e[3] = 1;
    }
}

void FootprintSums::addAlongY(std::uint32_t rows)
{
    // Source rows y_ .. y_ + rows - 1 cover [y_ * step, (y_ + rows) * step);
    // each grid row they reach takes its part, once it ends.
    rows = std::min(rows, ys_.sources - y_);
    const std::uint64_t total = ys_.cell * ys_.targets;
    const std::uint64_t hi = std::min((std::uint64_t(y_) + rows) * ys_.step, total);
    for (std::uint64_t edge = std::uint64_t(outY_ + 1) * ys_.cell; edge <= hi && outY_ < ys_.targets;
         edge += ys_.cell)
        closeGridRow(edge);
    y_ += rows;
}

// The grid row ends at `edge` (units along y): each cell's value is added
// for the units it lasted, the row is finished, and the next begins empty.
void FootprintSums::closeGridRow(std::uint64_t edge)
{
    const std::uint32_t n = xs_.targets;
    auto close = [&](auto* sums) {
        using T = std::remove_pointer_t<decltype(sums)>;
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint64_t units = edge - cellSince_[j];
            const std::uint64_t* cell = rowSums_.data() + std::size_t(j) * 4;
            T* sum = sums + std::size_t(j) * 4;
            for (int k = 0; k < 4; ++k)
                sum[k] += T(cell[k]) * units;
            cellSince_[j] = edge;
        }
    };
    if (sums_.wide)
        close(sums_.full.data());
    else
        close(sums_.narrow.data());
    finishRow(sums_.wide ? nullptr : sums_.narrow.data(), sums_.wide ? sums_.full.data() : nullptr);
    if (sums_.wide)
        std::fill(sums_.full.begin(), sums_.full.end(), Sum(0));
    else
        std::fill(sums_.narrow.begin(), sums_.narrow.end(), std::uint64_t(0));
}

void FootprintSums::finishRow(const std::uint64_t* narrow, const Sum* wide)
{
    auto finish = [&](auto* row) {
        if (output_ != AverageOutput::None) {
            // Every grid pixel covers cell x cell units, and alpha counts up to alphaMax_.
            const Sum area = Sum(xs_.cell) * ys_.cell;
            if (output_ == AverageOutput::Codes8)
                encode(row, area, reinterpret_cast<QRgb*>(image_.scanLine(int(outY_))), xs_.targets);
            else
                encode(row, area, reinterpret_cast<QRgba64*>(image_.scanLine(int(outY_))), xs_.targets);
        }
        for (std::size_t i = 0; i < levels_.size(); ++i)
            if (levels_[i].parent < 0)
                addToLevel(i, row);
    };
    if (wide)
        finish(wide);
    else
        finish(narrow);
    ++outY_;
}

template <class P>
void FootprintSums::addToLevel(std::size_t index, const P* parentRow)
{
    Level& l = levels_[index];
    if (l.sums.wide)
        addToLevelAs(index, parentRow, l.across.full.data(), l.sums.full.data());
    else if constexpr (std::is_same_v<P, std::uint64_t>)
        addToLevelAs(index, parentRow, l.across.narrow.data(), l.sums.narrow.data());
    // (a narrow size never has a wide parent: its cells are larger)
}

template <class P, class T>
void FootprintSums::addToLevelAs(std::size_t index, const P* parentRow, T* acrossRow, T* sums)
{
    Level& l = levels_[index];
    const std::size_t width = std::size_t(l.size.width());
    const std::size_t n = width * 4;
    // A size as wide as its parent (the preview of a picture as wide as the
    // grid) takes the parent's row as it is.
    if (l.xs.sources == l.xs.targets) {
        for (std::size_t i = 0; i < n; ++i)
            acrossRow[i] = T(parentRow[i]);
    } else if (l.xs.step == 1) {
        // A size that divides its parent's width: each cell the sum of whole pixels.
        for (std::size_t j = 0; j < width; ++j) {
            const Span& sp = l.spans[j];
            T out[4] = {0, 0, 0, 0};
            for (std::uint32_t i = sp.first; i <= sp.last; ++i)
                for (int k = 0; k < 4; ++k)
                    out[k] += T(parentRow[std::size_t(i) * 4 + std::size_t(k)]);
            std::copy(out, out + 4, acrossRow + j * 4);
        }
    } else {
        for (std::size_t j = 0; j < width; ++j) {
            const Span& sp = l.spans[j];
            const P* p = parentRow + std::size_t(sp.first) * 4;
            T* out = acrossRow + j * 4;
            for (int k = 0; k < 4; ++k)
                out[k] = T(p[k]) * sp.firstUnits;
            if (sp.last == sp.first)
                continue;
            T whole[4] = {0, 0, 0, 0};
            for (std::uint32_t i = sp.first + 1; i < sp.last; ++i)
                for (int k = 0; k < 4; ++k)
                    whole[k] += T(parentRow[std::size_t(i) * 4 + std::size_t(k)]);
            const P* end = parentRow + std::size_t(sp.last) * 4;
            for (int k = 0; k < 4; ++k)
                out[k] += whole[k] * l.xs.step + T(end[k]) * sp.lastUnits;
        }
    }
    // The parent row covers [y * step, (y + 1) * step) of this size's rows.
    std::uint64_t lo = std::uint64_t(l.y) * l.ys.step;
    const std::uint64_t hi = lo + l.ys.step;
    while (lo < hi && l.outY < std::uint32_t(l.size.height())) {
        const std::uint64_t edge = std::uint64_t(l.outY + 1) * l.ys.cell;
        const std::uint64_t part = std::min(hi, edge) - lo;
        if (l.fresh)
            for (std::size_t i = 0; i < n; ++i)
                sums[i] = acrossRow[i] * part;
        else if (part == 1)
            for (std::size_t i = 0; i < n; ++i)
                sums[i] += acrossRow[i];
        else
            for (std::size_t i = 0; i < n; ++i)
                sums[i] += acrossRow[i] * part;
        l.fresh = false;
        lo += part;
        if (lo == edge) {
            encode(static_cast<const T*>(sums), l.area, reinterpret_cast<QRgb*>(l.image.scanLine(int(l.outY))), width);
            for (std::size_t c = index + 1; c < levels_.size(); ++c)
                if (levels_[c].parent == int(index))
                    addToLevel(c, static_cast<const T*>(sums));
            l.fresh = true;
            ++l.outY;
        }
    }
    ++l.y;
}

template <class Pixel, class T>
void FootprintSums::encode(const T* sums, Sum area, Pixel* out, std::size_t count) const
{
    constexpr bool k8 = std::is_same_v<Pixel, QRgb>;
    constexpr unsigned kMax = k8 ? 255 : 65535;
    const Sum full = area * alphaMax_;
    // Alpha rounded half up, in integers: exactly one half covered is 128 of
    // 255 (32768 of 65535), a hair less is 127 (32767). In 64 bits where the
    // numerator fits there.
    const bool narrow = 2 * Sum(kMax) * full + full < (Sum(1) << 64);
    const std::uint64_t full64 = std::uint64_t(full);
    for (std::size_t j = 0; j < count; ++j, sums += 4) {
        // A cell summing to what the one before it did (the flat areas of
        // logos and drawings) is the same pixel: the rounding, a division
        // and three codes, is the dearest part of a small size's row.
        if (j > 0 && sums[0] == sums[-4] && sums[1] == sums[-3] && sums[2] == sums[-2] && sums[3] == sums[-1]) {
            out[j] = out[j - 1];
            continue;
        }
        const T a = sums[3];
        const unsigned alpha = !alpha_ ? kMax
                               : narrow ? unsigned((2 * std::uint64_t(kMax) * std::uint64_t(a) + full64) / (2 * full64))
                                        : unsigned((2 * Sum(kMax) * a + full) / (2 * full));
        if (alpha == 0 || a == 0) {
            out[j] = Pixel{};
            continue;
        }
        // The colour is the alpha-weighted mean: its sums over the sum of
        // alpha. Both are exact; the quotient is taken in doubles, whose 53
        // bits are far more than a code's step needs.
        const double scale = 1.0 / (double(a) * srgb::kLinearUnit);
        double l[3];
        for (int k = 0; k < 3; ++k)
            l[k] = double(sums[k]) * scale;
        if constexpr (k8)
            out[j] = qRgba(srgb::Encode8(l[0]), srgb::Encode8(l[1]), srgb::Encode8(l[2]), int(alpha));
        else
            out[j] = QRgba64::fromRgba64(srgb::Encode16(l[0]), srgb::Encode16(l[1]), srgb::Encode16(l[2]),
                                         std::uint16_t(alpha));
    }
}

QList<QImage> FootprintSums::alsoImages() const
{
    QList<QImage> images;
    for (const Level& l : levels_)
        images.append(l.image);
    return images;
}
