/*
 * Resizes a picture by averaging, in linear light, the source area each target pixel covers, with
 * positions counted in whole units so that no rounding builds up. start lays out the geometry and
 * clears the totals; further sizes may be registered after it, but only until the first source row
 * is in. Rows go in from top to bottom, each shared among the target rows it reaches, and a
 * completed target row is encoded at once and also added, unrounded, to the further sizes. Those
 * are encoded on request after the last source row.
 */
#include "ui/area_average.h"

#include <algorithm>
#include <cmath>

namespace srgb {
// Inverse of Encode for v from 0 to 1. The straight piece near black and the power curve meet at
// the same place in both: 0.04045 / 12.92 is about 0.0031308, the limit tested in Encode.
double Decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

double Encode(double l)
{
    // Keeps the power function away from negative input and the result within 0 to 1.
    l = std::clamp(l, 0.0, 1.0);
    return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
}

namespace {
// Entry i is the linear light of code i out of codes, scaled so that code 0 gives 0 and the last
// code gives exactly kLinearUnit.
std::vector<std::uint32_t> LinearTable(int codes)
{
    std::vector<std::uint32_t> t(static_cast<std::size_t>(codes));
    for (int i = 0; i < codes; ++i)
        t[std::size_t(i)] = std::uint32_t(std::lround(Decode(i / double(codes - 1)) * kLinearUnit));
    return t;
}
}  // namespace

const std::uint32_t* Linear8()
{
    // Built on the first call and kept from then on, so the returned pointer stays valid and
    // callers may hold it across rows.
    static const std::vector<std::uint32_t> table = LinearTable(256);
    return table.data();
}

const std::uint32_t* Linear16()
{
    static const std::vector<std::uint32_t> table = LinearTable(65536);
    return table.data();
}

// Rounds to the nearest code: linear 0.5 encodes to about 0.7354, times 255 is 187.5, which gives
// 188.
int Encode8(double linear) { return std::clamp(int(std::lround(Encode(linear) * 255.0)), 0, 255); }

// The 16-bit code is smooth in the square root of linear light, so a table of
// 4096 steps there, read between its entries, is within 0.02 of the exact
// code, and some ten times faster than the power function.
std::uint16_t Encode16(double l)
{
    constexpr int kSteps = 4096;
    static const std::vector<double> table = [] {
        // Two entries more than the steps: full light lands on entry 4096, and the interpolation
        // still reads the one after it. That last entry repeats the value for 1.0, because r is
        // capped.
        std::vector<double> t(kSteps + 2);
        for (int i = 0; i <= kSteps + 1; ++i) {
            const double r = std::min(1.0, double(i) / kSteps);
            t[std::size_t(i)] = Encode(r * r) * 65535.0;
        }
        return t;
    }();
    // The position must use the same square root the table was built on. Linear 0.25 has root 0.5
    // and falls exactly on entry 2048, so nothing is interpolated.
    const double at = std::sqrt(std::clamp(l, 0.0, 1.0)) * kSteps;
    const int i = std::min(int(at), kSteps);
    const double v = table[std::size_t(i)] + (at - i) * (table[std::size_t(i) + 1] - table[std::size_t(i)]);
    return std::uint16_t(std::min(65535.0, v + 0.5));
}
}  // namespace srgb

bool AreaAverage::start(const Footprints& x, const Footprints& y, bool alpha, Output output, std::size_t rowBytes)
{
    // A zero step or cell would divide by zero or leave the loops without progress, and a zero
    // side has nothing to average.
    if (x.sources == 0 || y.sources == 0 || x.targets == 0 || y.targets == 0 || x.step == 0 || y.step == 0 ||
        x.cell == 0 || y.cell == 0)
        return false;
    xs_ = x;
    ys_ = y;
    alpha_ = alpha;
    output_ = output;
    const QImage::Format format = output == Output::Codes8 ? QImage::Format_ARGB32
                                  : alpha                  ? QImage::Format_RGBA64
                                                           : QImage::Format_RGBX64;
    image_ = QImage(int(x.targets), int(y.targets), format);
    if (image_.isNull())
        return false;
    // Target pixel j covers [j * cell, (j + 1) * cell): the source pixels it
    // touches and how much of the first and the last.
    spans_.assign(x.targets, Span{});
    // With 3 sources, 2 targets, step 2 and cell 3, target 0 covers [0, 3): pixel 0 with 2 units
    // and pixel 1 with 1. Target 1 covers [3, 6): pixel 1 with 1 unit and pixel 2 with 2.
    for (std::uint32_t j = 0; j < x.targets; ++j) {
        const std::uint64_t lo = std::uint64_t(j) * x.cell, hi = lo + x.cell;
        Span& s = spans_[j];
        s.first = std::uint32_t(lo / x.step);
        // hi is exclusive, so hi - 1 is the last unit covered; without the subtraction a cell
        // ending on a pixel boundary would claim the next pixel.
        s.last = std::uint32_t(std::min<std::uint64_t>((hi - 1) / x.step, x.sources - 1));
        s.firstUnits = std::min(hi, (std::uint64_t(s.first) + 1) * x.step) - lo;
        // Counted from the start of the last source pixel, not from lo. When first and last are
        // the same pixel, firstUnits alone is the cover.
        s.lastUnits = hi - std::uint64_t(s.last) * x.step;
    }
    // Room for the longer of the caller's row and 8 bytes per source pixel, rounded up to whole
    // 64-bit words.
    const std::size_t words = (std::max(rowBytes, std::size_t(x.sources) * 8) + 7) / 8;
    for (std::vector<std::uint64_t>& b : buffers_)
        b.assign(words, 0);
    current_ = 0;
    previousValid_ = false;
    rowSums_.assign(std::size_t(x.targets) * 4, 0);
    sums_.assign(std::size_t(x.targets) * 4, 0);
    y_ = outY_ = 0;
    // The further sizes are dropped too, so they have to be registered again after each start.
    extras_.clear();
    return true;
}

bool AreaAverage::alsoAverageTo(QSize size)
{
    // Each side must divide the target side exactly, so that whole target pixels merge: 8 x 6 can
    // also give 4 x 3, but not 3 x 3. The empty test comes first because it protects the
    // remainders from a zero divisor.
    if (size.isEmpty() || xs_.targets % std::uint32_t(size.width()) != 0 ||
        ys_.targets % std::uint32_t(size.height()) != 0 || y_ != 0)
        return false;
    extras_.push_back({size, std::vector<Sum>(std::size_t(size.width()) * std::size_t(size.height()) * 4, 0)});
    return true;
}

void AreaAverage::addImage(const QImage& image)
{
    // The layout argument carries only its type, which picks the addRow instance for the pixel
    // format.
    auto each = [&](auto layout, const QImage& rows) {
        using L = decltype(layout);
        for (int y = 0; y < rows.height(); ++y)
            addRow<L>(rows.constScanLine(y));
    };
    switch (image.format()) {
    case QImage::Format_RGB32: return each(pixel::Rgb32{}, image);
    case QImage::Format_ARGB32: return each(pixel::Argb32{}, image);
    case QImage::Format_ARGB32_Premultiplied: return each(pixel::Argb32Premultiplied{}, image);
    case QImage::Format_RGBX64: return each(pixel::Rgbx64{}, image);
    case QImage::Format_RGBA64: return each(pixel::Rgba64{}, image);
    default: break;
    }
    // Other formats are converted a strip of rows at a time, so that no
    // second copy of a large picture is made.
    const bool deep = image.depth() > 32;
    constexpr int kStripRows = 32;
    for (int top = 0; top < image.height(); top += kStripRows) {
        const QImage strip = image.copy(0, top, image.width(), std::min(kStripRows, image.height() - top))
                                 .convertToFormat(deep ? QImage::Format_RGBA64 : QImage::Format_ARGB32);
        if (deep)
            each(pixel::Rgba64{}, strip);
        else
            each(pixel::Argb32{}, strip);
    }
}

// Spreads the current rowSums_ over the target rows, so they must be complete before this runs.
// With step 2 and cell 3, source row 1 covers [2, 4): one unit completes target row 0 and the
// other starts row 1.
void AreaAverage::addAlongY()
{
    // Source row y_ covers [y_ * step, (y_ + 1) * step), the last one only
    // to the end of the side; each target row it reaches takes its part.
    const std::uint64_t total = ys_.cell * ys_.targets;
    std::uint64_t lo = std::uint64_t(y_) * ys_.step;
    const std::uint64_t hi = std::min(lo + ys_.step, total);
    while (lo < hi && outY_ < ys_.targets) {
        const std::uint64_t edge = std::uint64_t(outY_ + 1) * ys_.cell;
        const std::uint64_t part = std::min(hi, edge) - lo;
        for (std::size_t i = 0; i < sums_.size(); ++i)
            sums_[i] += Sum(rowSums_[i]) * part;
        lo += part;
        if (lo == edge)
            finishRow();
    }
    ++y_;
}

void AreaAverage::finishRow()
{
    // Every target pixel covers cell x cell units, and alpha counts up to alphaMax_.
    const Sum area = Sum(xs_.cell) * ys_.cell;
    if (output_ == Output::Codes8)
        encode(sums_.data(), area, reinterpret_cast<QRgb*>(image_.scanLine(int(outY_))), xs_.targets);
    else
        encode(sums_.data(), area, reinterpret_cast<QRgba64*>(image_.scanLine(int(outY_))), xs_.targets);
    // The further sizes take the exact sums rather than encoded codes, so they are rounded only
    // once. With 8 target columns and a width of 4, fx is 2 and columns 6 and 7 both go to column
    // 3.
    for (Extra& e : extras_) {
        const std::uint32_t fx = xs_.targets / std::uint32_t(e.size.width());
        const std::uint32_t fy = ys_.targets / std::uint32_t(e.size.height());
        Sum* row = e.sums.data() + std::size_t(outY_ / fy) * std::size_t(e.size.width()) * 4;
        for (std::uint32_t j = 0; j < xs_.targets; ++j)
            for (int k = 0; k < 4; ++k)
                row[std::size_t(j / fx) * 4 + std::size_t(k)] += sums_[std::size_t(j) * 4 + std::size_t(k)];
    }
    // Must follow both uses above, since the next target row starts from zero in the same array.
    std::fill(sums_.begin(), sums_.end(), Sum(0));
    ++outY_;
}

template <class Pixel>
void AreaAverage::encode(const Sum* sums, Sum area, Pixel* out, std::size_t count) const
{
    constexpr bool k8 = std::is_same_v<Pixel, QRgb>;
    constexpr unsigned kMax = k8 ? 255 : 65535;
    const Sum full = area * alphaMax_;
    for (std::size_t j = 0; j < count; ++j, sums += 4) {
        const Sum a = sums[3];
        // Alpha rounded half up, in integers: exactly one half covered is
        // 128 of 255 (32768 of 65535), a hair less is 127 (32767).
        const unsigned alpha = alpha_ ? unsigned((2 * Sum(kMax) * a + full) / (2 * full)) : kMax;
        // Without alpha weight there is no colour to recover, and the division below would be by
        // zero.
        if (alpha == 0 || a == 0) {
            out[j] = Pixel{};
            continue;
        }
        // Divides by the pixel's own alpha sum, not by the area, so transparent parts do not
        // darken the colour: a pixel half covered by full red stays full red at alpha 128.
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

// Gives an empty list until every source row has been added, and also if one of the images cannot
// be allocated. The sums are only read, so it can be called again.
QList<QImage> AreaAverage::alsoImages() const
{
    QList<QImage> images;
    if (y_ < ys_.sources)
        return images;
    for (const Extra& e : extras_) {
        QImage image(e.size, image_.format());
        if (image.isNull())
            return {};
        // One pixel here gathers several target cells, so full cover grows with them: merging 2 x
        // 2 makes the area four times as large.
        const Sum area = Sum(xs_.cell) * ys_.cell * (xs_.targets / std::uint32_t(e.size.width())) *
                         (ys_.targets / std::uint32_t(e.size.height()));
        for (int y = 0; y < e.size.height(); ++y) {
            const Sum* row = e.sums.data() + std::size_t(y) * std::size_t(e.size.width()) * 4;
            if (output_ == Output::Codes8)
                encode(row, area, reinterpret_cast<QRgb*>(image.scanLine(y)), std::size_t(e.size.width()));
            else
                encode(row, area, reinterpret_cast<QRgba64*>(image.scanLine(y)), std::size_t(e.size.width()));
        }
        images.append(image);
    }
    return images;
}
