#pragma once
// The arithmetic of the area average: exact sums of each target pixel's
// footprint in the picture, a row at a time, and their rounding to codes.
//
// Each target pixel is the exact area average of its footprint in the
// picture: a source pixel cut by a target pixel's edge counts with the part
// inside, sRGB codes are decoded to linear light (srgb.h), and colour is
// weighted by alpha. Footprints are measured in whole units (Footprints), so
// the sums are exact integers: a target pixel covered exactly one half has
// exactly half its alpha, whatever the sizes and whichever reader the rows
// came from, and whatever order or thread they are summed in.
//
// The rows are first averaged to a grid; further sizes (alsoAverageTo) are
// averaged from the grid's rows as they complete, or from an earlier further
// size that they divide. A size is exact where it divides the grid, or the
// grid is the picture itself, along each side; each is rounded once, from its
// sums straight to 8 bits.
//
// Only the sums are here: which thread sums a row is row_ring.h's business,
// tiles and scattered pixels block_sums.h's, and area_average.h ties them
// together for the readers.
#include "picture/pixel.h"
#include "picture/srgb.h"

#include <QImage>
#include <QList>
#include <QSize>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

// One side of a shrink: `sources` pixels onto `targets` pixels (targets <=
// sources), in whole units. A source pixel is `step` units long and a target
// pixel `cell` units: targets and sources divided by their greatest common
// divisor, so that a target that divides the sources counts whole pixels.
struct Footprints {
    std::uint32_t sources = 0;
    std::uint32_t targets = 0;
    std::uint64_t step = 0;
    std::uint64_t cell = 0;

    static Footprints Of(std::uint32_t sources, std::uint32_t targets);
};

// The grid's own result: none (only the further sizes are wanted), 8-bit
// codes (QImage::Format_ARGB32, straight; Format_RGB32 when the picture has
// no alpha) or 16-bit ones (Format_RGBA64, straight; Format_RGBX64). A pixel
// whose alpha rounds to 0 is 0 in every channel.
enum class AverageOutput { None, Codes8, Codes16 };

namespace area_average_detail {
// Whether n bytes at a and at b are the same (a short memcmp, inline: most
// spans of a photo differ within the first eight bytes).
inline bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n)
{
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    auto word = [](const std::uint8_t* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    for (std::size_t i = 0; i + 8 <= n; i += 8)
        if (word(a + i) != word(b + i))
            return false;
    return word(a + n - 8) == word(b + n - 8);
}

// One pixel's light in layout L: its colour's linear light (times alpha, for
// a layout with alpha) and its alpha.
template <class L>
inline void Light(const std::uint32_t* lin, const std::uint8_t* p, std::uint64_t v[4])
{
    if constexpr (pixel::kIsPalette<L>) {
        // lin: the palette's own table, four values an entry.
        const std::uint32_t* e = lin + 4 * std::size_t(p[0]);
        v[0] = e[0], v[1] = e[1], v[2] = e[2], v[3] = e[3];
    } else {
        unsigned c[4];
        L::Read(p, c);
        if constexpr (L::kAlphaMax == 1) {
            v[0] = lin[c[0]], v[1] = lin[c[1]], v[2] = lin[c[2]], v[3] = 1;
        } else {
            // lin <= 2^24 and alpha < 2^16: each product fits 40 bits.
            v[0] = std::uint64_t(lin[c[0]]) * c[3], v[1] = std::uint64_t(lin[c[1]]) * c[3];
            v[2] = std::uint64_t(lin[c[2]]) * c[3], v[3] = c[3];
        }
    }
}

// A pixel's bytes as one number, to tell colours apart by every byte.
template <class L>
inline std::uint64_t KeyOf(const std::uint8_t* p)
{
    std::uint64_t k = 0;
    std::memcpy(&k, p, L::kBytes);
    return k;
}

// Whether sums of up to `area` units of a pixel's colour times alpha (at most
// 2^24 times alphaMax each) fit in 64 bits.
inline bool FitsNarrow(unsigned __int128 area, unsigned alphaMax)
{
    return area * ((unsigned __int128)(1) << 24) * alphaMax < ((unsigned __int128)(1) << 64);
}
}  // namespace area_average_detail

class FootprintSums {
public:
    using Sum = unsigned __int128;
    // The source pixels a target pixel touches along one side, and how much
    // of the first and the last lie inside it.
    struct Span {
        std::uint32_t first = 0, last = 0;
        std::uint64_t firstUnits = 0, lastUnits = 0;
    };
    static std::vector<Span> SpansOf(const Footprints& f);

    // Prepares for a picture of x.sources by y.sources pixels onto a grid of
    // x.targets by y.targets. False when the grid's result cannot be allocated.
    bool start(const Footprints& x, const Footprints& y, bool alpha, AverageOutput output);
    // A further size (AreaAverage::alsoAverageTo). False when out of range.
    bool alsoAverageTo(QSize size);
    // The largest alpha of the rows' layout: the sums are made as narrow as
    // that allows (every row of a picture comes in one layout).
    void setAlphaMax(unsigned alphaMax);
    // The colours of layout pixel::Palette8's indices.
    void setPalette(const QRgb* colours, int count);

    // Where layout L's light is looked up: by code, or the palette's table.
    template <class L>
    const std::uint32_t* lightTable() const
    {
        if constexpr (pixel::kIsPalette<L>)
            return palette_.data();
        else
            return L::kBits == 16 ? srgb::Linear16() : srgb::Linear8();
    }

    // The next source row summed along x into the grid row being summed:
    // only the cells whose pixels differ from those of `before` (the row
    // before), or every cell without it. Then addAlongY for how many rows
    // like it there are.
    template <class L>
    void reduceAlongX(const std::uint8_t* row, const std::uint8_t* before);
    // The last row summed along x counts for `rows` source rows: each grid
    // row they complete is finished.
    void addAlongY(std::uint32_t rows);
    // A grid row summed elsewhere (in blocks) is complete: rounded into the
    // grid's result and summed into the further sizes.
    void finishRow(const std::uint64_t* narrow, const Sum* wide);
    // Source rows summed so far (blocks: complete down to `rows`).
    std::uint32_t rowsSummed() const { return y_; }
    void setRowsSummed(std::uint32_t rows) { y_ = rows; }
    // Grid rows finished so far.
    std::uint32_t gridRowsDone() const { return outY_; }

    const Footprints& xs() const { return xs_; }
    const Footprints& ys() const { return ys_; }
    const std::vector<Span>& spans() const { return spans_; }
    // Whether a grid cell's sums take 128 bits.
    bool wide() const { return sums_.wide; }

    // The grid's result and the further sizes, in the order asked for.
    const QImage& image() const { return image_; }
    QList<QImage> alsoImages() const;

private:
    // Sums of the grid and of the further sizes, in 64 bits where the whole
    // of a cell fits there (most pictures: a cell of 6000 x 4000 onto the
    // grid is 2^54 at most), else in 128.
    struct Sums {
        bool wide = false;
        std::vector<std::uint64_t> narrow;
        std::vector<Sum> full;

        void assign(std::size_t count, bool wideSums);
    };
    // A further size, summed from the rows of its parent (the grid, or an
    // earlier size): a row of sums being filled, the next one (a parent row
    // may straddle two), and the 8-bit result.
    struct Level {
        QSize size;
        int parent = -1;  // index into levels_, or -1 for the grid
        Footprints xs, ys;
        std::vector<Span> spans;
        Sum area = 0;  // the weight one of its cells sums to
        Sums across;   // a parent row reduced along x
        Sums sums;     // the row being filled
        bool fresh = true;  // sums holds nothing yet: the next row is put there
        std::uint32_t y = 0, outY = 0;
        QImage image;
    };

    void chooseWidths(unsigned alphaMax);
    template <class L, class Take>
    void alongX(const std::uint8_t* row, const std::uint8_t* before, Take take);
    template <class T>
    void changeCell(T* sums, std::uint32_t j, const std::uint64_t* v, std::uint64_t at);
    void closeGridRow(std::uint64_t edge);
    template <class P>
    void addToLevel(std::size_t index, const P* parentRow);
    template <class P, class T>
    void addToLevelAs(std::size_t index, const P* parentRow, T* across, T* sums);
    template <class Pixel, class T>
    void encode(const T* sums, Sum area, Pixel* out, std::size_t count) const;

    Footprints xs_, ys_;
    std::vector<Span> spans_;
    AverageOutput output_ = AverageOutput::None;
    bool alpha_ = false;
    std::uint64_t alphaMax_ = 1;
    // The last source row summed along x, cell by cell, and for each cell
    // where (in units along y) its value began: a cell's value is added to
    // the grid row's sums only when it changes and when the grid row ends,
    // so that rows alike (flat areas of drawings and logos), and cells alike
    // from one row to the next, cost nothing more.
    std::vector<std::uint64_t> rowSums_;
    std::vector<std::uint64_t> cellSince_;
    Sums sums_;                                     // the grid row being summed
    std::array<std::uint32_t, 256 * 4> palette_{};  // setPalette's light, alpha 1
    std::uint32_t y_ = 0, outY_ = 0;                // rows summed, grid rows done
    std::vector<Level> levels_;
    QImage image_;
};

// Sums one source row along x: each grid cell's part of it, in units of one
// source pixel's width, handed to take(cell, sums) for every cell whose
// pixels (every byte compared) differ from those of `before`, or every cell
// without it. A cell whose pixels are all alike (the flat areas of logos and
// drawings) is one look-up times its width, and a run of such cells of one
// colour is looked up once.
template <class L, class Take>
void FootprintSums::alongX(const std::uint8_t* row, const std::uint8_t* before, Take take)
{
    const std::uint32_t* lin = lightTable<L>();
    constexpr int kBytes = L::kBytes;
    static_assert(kBytes <= 8);
    auto light = [lin](const std::uint8_t* p, std::uint64_t v[4]) { area_average_detail::Light<L>(lin, p, v); };
    auto keyOf = area_average_detail::KeyOf<L>;
    // The last cell of one colour looked up: its pixel's bytes and light.
    bool flatKnown = false;
    std::uint64_t flatKey = 0, flat[4] = {0, 0, 0, 0};
    const std::uint64_t step = xs_.step, cell = xs_.cell;
    for (std::uint32_t j = 0; j < xs_.targets; ++j) {
        const Span& sp = spans_[j];
        const std::size_t at = std::size_t(sp.first) * kBytes;
        const std::uint8_t* first = row + at;
        const std::size_t rest = std::size_t(sp.last - sp.first) * kBytes;
        if (before && area_average_detail::SameBytes(first, before + at, rest + kBytes))
            continue;
        std::uint64_t out[4];
        if (area_average_detail::SameBytes(first, first + kBytes, rest)) {
            // Every pixel of the cell is the first: it covers the whole cell.
            if (const std::uint64_t k = keyOf(first); !flatKnown || k != flatKey) {
                flatKnown = true;
                flatKey = k;
                light(first, flat);
            }
            for (int k = 0; k < 4; ++k)
                out[k] = flat[k] * cell;
            take(j, out);
            continue;
        }
        std::uint64_t v[4];
        light(first, v);
        std::uint64_t s[4];
        for (int k = 0; k < 4; ++k)
            s[k] = v[k] * sp.firstUnits;
        // The pixels wholly inside, each `step` units long.
        std::uint64_t whole[4] = {0, 0, 0, 0};
        const std::uint8_t* const end = row + std::size_t(sp.last) * kBytes;
        for (const std::uint8_t* p = first + kBytes; p != end; p += kBytes) {
            light(p, v);
            for (int k = 0; k < 4; ++k)
                whole[k] += v[k];
        }
        light(end, v);
        for (int k = 0; k < 4; ++k)
            out[k] = s[k] + whole[k] * step + v[k] * sp.lastUnits;
        take(j, out);
    }
}

// A cell of the last row summed along x takes a new value at `at` (units
// along y): its old value is added to the grid row for the units it lasted.
template <class T>
inline void FootprintSums::changeCell(T* sums, std::uint32_t j, const std::uint64_t* v, std::uint64_t at)
{
    std::uint64_t* cell = rowSums_.data() + std::size_t(j) * 4;
    T* sum = sums + std::size_t(j) * 4;
    const std::uint64_t units = at - cellSince_[j];
    for (int k = 0; k < 4; ++k) {
        sum[k] += T(cell[k]) * units;
        cell[k] = v[k];
    }
    cellSince_[j] = at;
}

template <class L>
void FootprintSums::reduceAlongX(const std::uint8_t* row, const std::uint8_t* before)
{
    const std::uint64_t at = std::uint64_t(y_) * ys_.step;
    if (sums_.wide)
        alongX<L>(row, before, [this, at](std::uint32_t j, const std::uint64_t* v) {
            changeCell(sums_.full.data(), j, v, at);
        });
    else
        alongX<L>(row, before, [this, at](std::uint32_t j, const std::uint64_t* v) {
            changeCell(sums_.narrow.data(), j, v, at);
        });
}
