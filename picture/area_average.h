#pragma once
// The area average: the one way the program shrinks a picture. Every reader
// feeds it the picture a row at a time as its decoder hands the rows out; the
// scaling filter (resample.h) feeds it the rows of an image it holds.
//
// Each target pixel is the exact area average of its footprint in the
// picture: a source pixel cut by a target pixel's edge counts with the part
// inside, sRGB codes are decoded to linear light, and colour is weighted by
// alpha. Footprints are measured in whole units (below), so the sums are exact
// integers: a target pixel covered exactly one half has exactly half its
// alpha, whatever the sizes and whichever reader the rows came from.
//
// The rows are first averaged to a grid (the target of start()); further
// sizes (alsoAverageTo) are averaged from the grid's rows as they complete,
// or from an earlier further size that they divide. A size is exact where it
// divides the grid, or the grid is the picture itself, along each side; each
// is rounded once, from its sums straight to 8 bits.
//
// Written here because neither libpng, libjpeg, libtiff nor Qt averages in
// linear light or weighs colour by alpha (Qt's smooth scaling averages sRGB
// codes, which darkens fine detail, and libjpeg's DCT scaling averages coded
// values inside each block). Only two source rows, a row of sums per size and
// the results are held, never the picture.
#include "picture/decode_control.h"
#include "picture/pixel.h"

#include <QImage>
#include <QList>
#include <QSize>

#include <cstdint>
#include <cstring>
#include <vector>

namespace srgb {
// The sRGB transfer function, exact: a coded value in [0, 1] to linear light
// in [0, 1], and back.
double Decode(double coded);
double Encode(double linear);

// Linear light is summed in integer units of 2^-24 of full light: sums are
// exact, and the unit (6e-8) is far finer than a 16-bit code's step.
inline constexpr double kLinearUnit = 16777216.0;
// The linear light of every 8-bit and every 16-bit code, in kLinearUnit.
const std::uint32_t* Linear8();
const std::uint32_t* Linear16();
// Linear light in [0, 1] to the nearest 8-bit and 16-bit code.
int Encode8(double linear);
std::uint16_t Encode16(double linear);
}  // namespace srgb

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


class AreaAverage {
public:
    // The grid's own result: none (only the further sizes are wanted), 8-bit
    // codes (QImage::Format_ARGB32, straight; Format_RGB32 when the picture
    // has no alpha) or 16-bit ones (Format_RGBA64, straight; Format_RGBX64).
    // A pixel whose alpha rounds to 0 is 0 in every channel.
    enum class Output { None, Codes8, Codes16 };

    // Prepares to average a picture of x.sources by y.sources pixels to a
    // grid of x.targets by y.targets. The rows will be at most `rowBytes`
    // long. False when a size is 0 or a result cannot be allocated.
    bool start(const Footprints& x, const Footprints& y, bool alpha, Output output, std::size_t rowBytes);
    // Also averages, in the same pass, to `size` (each side at most the
    // grid's), from the grid or from an earlier size that it divides. Returns
    // false when the size is out of range or asked for after the first row.
    bool alsoAverageTo(QSize size);
    // Charges its work to `control`, reports progress there and stops taking
    // rows once the decode is to stop (cancelled, or over its budget).
    void setControl(DecodeControl* control) { control_ = control; }
    bool stopped() const { return control_ && control_->stopped(); }
    // The bytes its buffers and results hold.
    std::int64_t heldBytes() const;

    // Where a reader may decode the next row, then add it with addRow<L>().
    unsigned char* row() { return reinterpret_cast<unsigned char*>(buffers_[current_].data()); }
    template <class L>
    void addRow()
    {
        addRow<L>(row());
    }
    // Adds one source row of x.sources pixels in layout L.
    template <class L>
    void addRow(const unsigned char* bytes);
    // Adds `count` source rows that are all alike (a run-length coded picture's
    // blank rows): summed along x once.
    template <class L>
    void addRows(const unsigned char* bytes, std::uint32_t count);

    // Adds every row of a picture decoded whole, in any QImage format.
    void addImage(const QImage& image);

    // Whether every source row is in.
    bool complete() const { return y_ >= ys_.sources; }
    // The grid's result (null until complete, or with Output::None) and the
    // further sizes, in the order asked for.
    QImage image() const { return complete() ? image_ : QImage(); }
    QList<QImage> alsoImages() const;

private:
    struct Span {
        std::uint32_t first = 0, last = 0;          // the source pixels touched
        std::uint64_t firstUnits = 0, lastUnits = 0;  // how much of first and last lie inside
    };
    using Sum = unsigned __int128;
    // A further size, summed from the rows of its parent (the grid, or an
    // earlier size): a row of sums being filled, the next one (a parent row
    // may straddle two), and the 8-bit result.
    struct Level {
        QSize size;
        int parent = -1;  // index into levels_, or -1 for the grid
        Footprints xs, ys;
        std::vector<Span> spans;
        Sum area = 0;      // the weight one of its cells sums to
        std::vector<Sum> across;  // a parent row reduced along x
        std::vector<Sum> sums;    // the row being filled
        std::uint32_t y = 0, outY = 0;
        QImage image;
    };

    static std::vector<Span> SpansOf(const Footprints& f);
    template <class L>
    static void Add(const std::uint32_t* lin, const std::uint8_t* p, std::uint64_t s[4]);
    template <class L>
    void reduceAlongX(const std::uint8_t* row);
    void addAlongY(std::uint32_t rows);
    void flushPending();
    void finishRow();
    void addToLevel(std::size_t index, const Sum* parentRow);
    template <class Pixel>
    void encode(const Sum* sums, Sum area, Pixel* out, std::size_t count) const;

    Footprints xs_, ys_;
    std::vector<Span> spans_;
    Output output_ = Output::None;
    bool alpha_ = false;
    std::uint64_t alphaMax_ = 1;
    std::size_t used_ = 0;                       // bytes of one source row
    std::vector<std::uint64_t> buffers_[2];      // 8-byte aligned rows
    int current_ = 0;                            // buffers_[1 - current_] holds the row before
    bool previousValid_ = false;
    std::vector<std::uint64_t> rowSums_;         // the last source row reduced along x
    // How many units of rowSums_ the grid row has yet to take: rows alike
    // (flat areas of drawings and logos) are added to it once.
    std::uint64_t pendingUnits_ = 0;
    std::vector<Sum> sums_;                      // the grid row being summed
    std::uint32_t y_ = 0, outY_ = 0;
    std::vector<Level> levels_;
    DecodeControl* control_ = nullptr;
    QImage image_;
};

template <class L>
inline void AreaAverage::Add(const std::uint32_t* lin, const std::uint8_t* p, std::uint64_t s[4])
{
    unsigned c[4];
    L::Read(p, c);
    if constexpr (L::kAlphaMax == 1) {
        s[0] += lin[c[0]];
        s[1] += lin[c[1]];
        s[2] += lin[c[2]];
        s[3] += 1;
    } else {
        // lin <= 2^24 and alpha < 2^16: each product fits 40 bits.
        s[0] += std::uint64_t(lin[c[0]]) * c[3];
        s[1] += std::uint64_t(lin[c[1]]) * c[3];
        s[2] += std::uint64_t(lin[c[2]]) * c[3];
        s[3] += c[3];
    }
}

template <class L>
void AreaAverage::addRow(const unsigned char* bytes)
{
    addRows<L>(bytes, 1);
}

template <class L>
void AreaAverage::addRows(const unsigned char* bytes, std::uint32_t count)
{
    if (complete() || count == 0 || stopped())
        return;
    alphaMax_ = L::kAlphaMax;
    used_ = std::size_t(xs_.sources) * L::kBytes;
    unsigned char* before = reinterpret_cast<unsigned char*>(buffers_[1 - current_].data());
    // A row equal to the one before (flat areas of drawings and logos) has
    // the same sums along x: compare every byte and skip the work.
    if (!previousValid_ || std::memcmp(bytes, before, used_) != 0) {
        // A row summed along x is its width in work; a row like the one
        // before costs one step however many there are.
        if (control_ && !control_->spend(xs_.sources))
            return;
        flushPending();
        reduceAlongX<L>(bytes);
        if (bytes == row())
            current_ = 1 - current_;  // this row becomes the one before
        else
            std::memcpy(before, bytes, used_);
        previousValid_ = true;
    } else if (control_ && !control_->spend(1)) {
        return;
    }
    addAlongY(count);
}

template <class L>
void AreaAverage::reduceAlongX(const std::uint8_t* row)
{
    const std::uint32_t* lin = L::kBits == 16 ? srgb::Linear16() : srgb::Linear8();
    constexpr int kBytes = L::kBytes;
    for (std::uint32_t j = 0; j < xs_.targets; ++j) {
        const Span& sp = spans_[j];
        std::uint64_t* out = rowSums_.data() + std::size_t(j) * 4;
        std::uint64_t part[4] = {0, 0, 0, 0};
        Add<L>(lin, row + std::size_t(sp.first) * kBytes, part);
        for (int k = 0; k < 4; ++k)
            out[k] = part[k] * sp.firstUnits;
        if (sp.last == sp.first)
            continue;
        // The pixels wholly inside, each `step` units long. A span of one
        // colour (the flat areas of logos and drawings; every byte compared)
        // is looked up once.
        std::uint64_t whole[4] = {0, 0, 0, 0};
        const std::uint8_t* p = row + std::size_t(sp.first + 1) * kBytes;
        const std::uint32_t n = sp.last - sp.first - 1;
        // (The first two pixels are compared inline first: in a photo they
        // differ, and the call is saved.)
        if (n > 1 && std::memcmp(p, p + kBytes, kBytes) == 0 &&
            std::memcmp(p, p + kBytes, std::size_t(n - 1) * kBytes) == 0) {
            Add<L>(lin, p, whole);
            for (int k = 0; k < 4; ++k)
                whole[k] *= n;
        } else {
            for (std::uint32_t i = 0; i < n; ++i, p += kBytes)
                Add<L>(lin, p, whole);
        }
        std::uint64_t end[4] = {0, 0, 0, 0};
        Add<L>(lin, row + std::size_t(sp.last) * kBytes, end);
        for (int k = 0; k < 4; ++k)
            out[k] += whole[k] * xs_.step + end[k] * sp.lastUnits;
    }
}
