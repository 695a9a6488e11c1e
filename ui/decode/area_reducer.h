#pragma once
// The linear-light area average the reduced-size PNG and JPEG readers shrink
// with while rows come out of the decoder.
//
// Each output pixel is the exact area average of its footprint in the source:
// a source pixel cut by an output pixel's edge counts with the part inside,
// sRGB is decoded to linear light, and colour is weighted by alpha. That is
// what the scaling filter (ui/resample.cpp) does afterwards on the way to the
// icon; since ReducedDecodeSize makes each reduced side a multiple of 32, the
// 16x16 and 32x32 pixel edges fall on reduced pixel edges and the filter's
// average of these averages is the average of the source itself.
//
// Written here because neither libpng nor libjpeg reduces in linear light
// (libjpeg's DCT scaling averages the coded values), and Qt's scaled reads
// average sRGB codes without alpha. Only the output image and one row of sums
// per output row being built are held, never the picture.
//
// The result holds 16-bit sRGB codes: QImage::Format_RGBX64, or
// QImage::Format_RGBA64 (colour not premultiplied) when the source has alpha.
// 16 bits keep the average far finer than the 8-bit icon needs (the filter
// decodes them with its 16-bit table), and straight colour keeps a faint
// pixel's colour exact.
#include "ui/resample.h"

#include <QImage>
#include <QSize>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace linear_light {

// Linear light is summed as integers in units of 2^-24: exact sums, and a
// precision (6e-8) well below the 16-bit output's step.
inline constexpr double kUnit = 16777216.0;

// Linear light (in kUnit) of every sRGB code of `codes` levels.
inline std::vector<std::uint32_t> LinearTable(int codes)
{
    std::vector<std::uint32_t> t(static_cast<std::size_t>(codes));
    for (int i = 0; i < codes; ++i)
        t[std::size_t(i)] = std::uint32_t(std::lround(srgb::Decode(i / double(codes - 1)) * kUnit));
    return t;
}

inline const std::uint32_t* Table8()
{
    static const std::vector<std::uint32_t> table = LinearTable(256);
    return table.data();
}

inline const std::uint32_t* Table16()
{
    static const std::vector<std::uint32_t> table = LinearTable(65536);
    return table.data();
}

// Linear light in [0, 1] to the nearest 16-bit sRGB code. The code is
// smooth in the square root of linear light, so a table of 4096 steps there,
// read between its entries, is within 0.02 of the exact code (and some ten
// times faster than the power function it replaces, once per output value).
inline std::uint16_t Encode16(double l)
{
    constexpr int kSteps = 4096;
    static const std::vector<double> table = [] {
        std::vector<double> t(kSteps + 2);
        for (int i = 0; i <= kSteps + 1; ++i) {
            const double r = std::min(1.0, double(i) / kSteps);
            t[std::size_t(i)] = srgb::Encode(r * r) * 65535.0;
        }
        return t;
    }();
    const double at = std::sqrt(std::clamp(l, 0.0, 1.0)) * kSteps;
    const int i = std::min(int(at), kSteps);
    const double v = table[std::size_t(i)] + (at - i) * (table[std::size_t(i) + 1] - table[std::size_t(i)]);
    return std::uint16_t(std::min(65535.0, v + 0.5));
}

}  // namespace linear_light

class AreaReducer {
public:
    // Prepares to shrink a `width` x `height` source to `out` (each side at
    // most the source's). The rows will be grey (one channel) or not, with
    // alpha or not, of 8 or 16 bits. False when the output cannot be allocated.
    bool start(std::uint32_t width, std::uint32_t height, QSize out, bool alpha, bool grey, bool sixteenBit,
               std::size_t rowBytes)
    {
        // Two row buffers, 8-byte aligned: the decoder writes each row into
        // row(), and a row equal to the one before is not summed again.
        for (std::vector<std::uint64_t>& b : rows_)
            b.assign(rowBytes / 8 + 1, 0);
        previousValid_ = false;
        width_ = width;
        height_ = height;
        greySource_ = grey;
        sixteenBit_ = sixteenBit;
        outW_ = std::uint32_t(std::clamp<qint64>(out.width(), 1, width));
        outH_ = std::uint32_t(std::clamp<qint64>(out.height(), 1, height));
        alpha_ = alpha;
        image_ = QImage(int(outW_), int(outH_), alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
        if (image_.isNull())
            return false;
        // Along x, a source pixel is outW_ units wide and an output pixel
        // width_ units, so every edge falls on a whole unit.
        columns_.assign(outW_, Column{});
        for (std::uint32_t j = 0; j < outW_; ++j) {
            const std::uint64_t lo = std::uint64_t(j) * width_, hi = lo + width_;
            Column& c = columns_[j];
            c.first = std::uint32_t((lo + outW_ - 1) / outW_);
            c.end = std::uint32_t(hi / outW_);
            c.leftUnits = std::uint32_t(std::uint64_t(c.first) * outW_ - lo);
            c.rightUnits = std::uint32_t(hi - std::uint64_t(c.end) * outW_);
        }
        row_.assign(std::size_t(outW_) * 4, 0.0);
        current_.assign(row_.size(), 0.0);
        y_ = 0;
        outY_ = 0;
        return true;
    }

    // Where the decoder puts the next row (rowBytes given to start()).
    unsigned char* row() { return reinterpret_cast<unsigned char*>(rows_[current_row_].data()); }

    // Adds the row in row(): `width` pixels of `Channels` samples each (1
    // grey, 3 RGB, 4 RGBA), of 8 bits or of 16 bits big-endian.
    template <typename T, int Channels>
    void addRow()
    {
        static_assert(Channels == 1 || Channels == 3 || Channels == 4);
        const std::size_t used = std::size_t(width_) * Channels * sizeof(T);
        const unsigned char* bytes = row();
        const unsigned char* before = reinterpret_cast<const unsigned char*>(rows_[1 - current_row_].data());
        // Consecutive equal rows (flat areas) are common in drawings and
        // logos: their sums along x are those of the row before.
        if (!previousValid_ || std::memcmp(bytes, before, used) != 0)
            reduceAlongX<T, Channels>(reinterpret_cast<const T*>(bytes));
        previousValid_ = true;
        current_row_ = 1 - current_row_;
        addAlongY();
    }

    QImage& image() { return image_; }

private:
    template <typename T, int Channels>
    void reduceAlongX(const T* row)
    {
        const std::uint32_t* lin = sizeof(T) == 1 ? linear_light::Table8() : linear_light::Table16();
        const double wholeUnits = double(outW_);
        Last last;
        Look<T, Channels>(lin, row, last);
        for (std::uint32_t j = 0; j < outW_; ++j) {
            const Column& c = columns_[j];
            std::uint64_t s[4] = {0, 0, 0, 0};
            const T* p = row + std::size_t(c.first) * Channels;
            const std::uint32_t n = c.end - c.first;
            if (n > 1 && std::memcmp(p, p + Channels, (n - 1) * Channels * sizeof(T)) == 0) {
                // Every pixel of the span alike.
                std::uint64_t one[4] = {0, 0, 0, 0};
                Add<T, Channels>(lin, p, one);
                for (int k = 0; k < 4; ++k)
                    s[k] = one[k] * n;
            } else {
                for (std::uint32_t x = c.first; x < c.end; ++x, p += Channels) {
                    if constexpr (sizeof(T) == 1 && Channels == 3) {
                        // Runs of one colour (flat areas of logos and
                        // drawings) look their linear values up once.
                        if (KeyOf(p) != last.key)
                            Look<T, Channels>(lin, p, last);
                        for (int k = 0; k < 3; ++k)
                            s[k] += last.value[k];
                    } else {
                        Add<T, Channels>(lin, p, s);
                    }
                }
            }
            double* v = row_.data() + std::size_t(j) * 4;
            for (int k = 0; k < 4; ++k)
                v[k] = wholeUnits * double(s[k]);
            if (c.leftUnits)
                AddPart<T, Channels>(lin, row + std::size_t(c.first - 1) * Channels, c.leftUnits, v);
            if (c.rightUnits)
                AddPart<T, Channels>(lin, row + std::size_t(c.end) * Channels, c.rightUnits, v);
        }
    }

    void addAlongY()
    {
        // Along y likewise: a source row is outH_ units high, an output row height_.
        const std::uint64_t top = std::uint64_t(y_) * outH_, bottom = top + outH_;
        const std::uint64_t edge = std::uint64_t(outY_ + 1) * height_;
        const double inside = double(std::min(bottom, edge) - top);
        for (std::size_t i = 0; i < row_.size(); ++i)
            current_[i] += inside * row_[i];
        if (bottom >= edge) {
            finishRow();
            const double below = double(bottom - edge);
            for (std::size_t i = 0; i < row_.size(); ++i)
                current_[i] = below * row_[i];
        }
        ++y_;
    }

    struct Column {
        std::uint32_t first = 0, end = 0;  // the source pixels wholly inside
        std::uint32_t leftUnits = 0;       // the part of pixel first - 1 inside
        std::uint32_t rightUnits = 0;      // the part of pixel end inside
    };

    // The last 8-bit RGB colour looked up, and its linear values. RGBA pixels
    // are summed directly; their flat areas are caught by the equal-row and
    // equal-span checks.
    struct Last {
        std::uint32_t key = 0;
        std::uint64_t value[4] = {0, 0, 0, 0};
    };

    static std::uint32_t KeyOf(const std::uint8_t* p)
    {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
    }

    template <typename T, int Channels>
    static void Look(const std::uint32_t* lin, const T* p, Last& last)
    {
        if constexpr (sizeof(T) == 1 && Channels == 3) {
            last.key = KeyOf(p);
            for (std::uint64_t& v : last.value)
                v = 0;
            Add<T, Channels>(lin, p, last.value);
        }
    }

    // A sample's value: 8 bits as they are, 16 bits big-endian as PNG stores
    // them (swapped here, which costs less than a pass of libpng's own).
    template <typename T>
    static unsigned Sample(T v)
    {
        if constexpr (sizeof(T) == 2 && std::endian::native == std::endian::little)
            return __builtin_bswap16(v);
        return v;
    }

    // s += linear colour (weighted by alpha) and alpha of one pixel.
    template <typename T, int Channels>
    static void Add(const std::uint32_t* lin, const T* p, std::uint64_t* s)
    {
        if constexpr (Channels == 1) {
            s[0] += lin[Sample(p[0])];
        } else if constexpr (Channels == 3) {
            s[0] += lin[Sample(p[0])];
            s[1] += lin[Sample(p[1])];
            s[2] += lin[Sample(p[2])];
        } else if constexpr (sizeof(T) == 1) {
            // One load for the four bytes.
            std::uint32_t px;
            std::memcpy(&px, p, 4);
            if constexpr (std::endian::native != std::endian::little)
                px = __builtin_bswap32(px);
            const std::uint32_t a = px >> 24;
            // lin <= 2^24 and a <= 255: the product fits 32 bits.
            s[0] += lin[px & 0xFF] * a;
            s[1] += lin[(px >> 8) & 0xFF] * a;
            s[2] += lin[(px >> 16) & 0xFF] * a;
            s[3] += a;
        } else {
            const std::uint64_t a = Sample(p[3]);
            s[0] += lin[Sample(p[0])] * a;
            s[1] += lin[Sample(p[1])] * a;
            s[2] += lin[Sample(p[2])] * a;
            s[3] += a;
        }
    }

    template <typename T, int Channels>
    static void AddPart(const std::uint32_t* lin, const T* p, std::uint32_t units, double* v)
    {
        std::uint64_t s[4] = {0, 0, 0, 0};
        Add<T, Channels>(lin, p, s);
        for (int k = 0; k < 4; ++k)
            v[k] += double(units) * double(s[k]);
    }

    void finishRow()
    {
        if (outY_ >= outH_)
            return;
        auto* out = reinterpret_cast<QRgba64*>(image_.scanLine(int(outY_)));
        // Every output pixel covers width_ x height_ square units.
        const double area = double(width_) * double(height_);
        for (std::uint32_t j = 0; j < outW_; ++j) {
            const double* v = current_.data() + std::size_t(j) * 4;
            if (!alpha_) {
                const double scale = 1.0 / (area * linear_light::kUnit);
                const std::uint16_t r = linear_light::Encode16(v[0] * scale);
                const std::uint16_t g = greySource_ ? r : linear_light::Encode16(v[1] * scale);
                const std::uint16_t b = greySource_ ? r : linear_light::Encode16(v[2] * scale);
                out[j] = QRgba64::fromRgba64(r, g, b, 65535);
                continue;
            }
            const double maxAlpha = sixteenBit_ ? 65535.0 : 255.0;
            const auto a = std::uint16_t(std::clamp(std::lround(v[3] / (area * maxAlpha) * 65535.0), 0L, 65535L));
            if (v[3] <= 0.0 || a == 0) {
                out[j] = QRgba64::fromRgba64(0, 0, 0, 0);
                continue;
            }
            const double scale = 1.0 / (v[3] * linear_light::kUnit);
            out[j] = QRgba64::fromRgba64(linear_light::Encode16(v[0] * scale), linear_light::Encode16(v[1] * scale),
                                         linear_light::Encode16(v[2] * scale), a);
        }
        ++outY_;
    }

    std::uint32_t width_ = 0, height_ = 0, outW_ = 0, outH_ = 0;
    std::uint32_t y_ = 0, outY_ = 0;
    bool alpha_ = false, greySource_ = false, sixteenBit_ = false;
    std::vector<Column> columns_;
    std::vector<std::uint64_t> rows_[2];
    int current_row_ = 0;
    bool previousValid_ = false;
    std::vector<double> row_;      // the current source row, reduced along x
    std::vector<double> current_;  // the output row being summed
    QImage image_;
};
