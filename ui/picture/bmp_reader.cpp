#include "ui/picture/bmp_reader.h"

#include "ui/picture/reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = bytes::Ptr;
using bytes::Le16;
using bytes::Le32;

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;
// BITMAPFILEHEADER (14 bytes), then the info header; BITMAPV4HEADER and V5
// carry the four masks at these offsets, a BITMAPINFOHEADER with BITFIELDS
// the three colour masks right after it (at the same place).
constexpr qint64 kInfo = 14, kMasks = kInfo + 40, kAlphaMask = kInfo + 52;
constexpr qint64 kV4Size = 108;

// Everything the headers say.
struct Format {
    const char* error = nullptr;
    qint64 width = 0, height = 0;
    bool topDown = false;
    int bitCount = 0;
    std::uint32_t compression = kRgb;
    qint64 infoSize = 0, offBits = 0, stride = 0;
    std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha: 16 and 32 bits, as Qt reads them
    qint64 paletteAt = 0;                  // 1, 4 and 8 bits: 4-byte entries
    int colours = 0;
    bool streamed = false;
};

Format Refuse(const char* why)
{
    Format f;
    f.error = why;
    return f;
}

// The masks' every bit run Qt's reading is known for: each colour one run of
// 1 to 8 bits, alpha none or such a run, no two overlapping.
bool PlainMasks(const std::array<std::uint32_t, 4>& masks, int bitCount)
{
    std::uint32_t seen = 0;
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t m = masks[std::size_t(c)];
        if (m == 0) {
            if (c == 3)
                continue;
            return false;
        }
        const std::uint32_t run = m >> std::countr_zero(m);
        if ((run & (run + 1)) != 0 || std::popcount(m) > 8 || (seen & m) != 0 ||
            (bitCount == 16 && m > 0xFFFF))
            return false;
        seen |= m;
    }
    return true;
}

// Walks run-length data: it must reach end-of-bitmap, or the end of the last
// row, before the file ends.
bool RunsComplete(Bytes p, qint64 n, qint64 at, qint64 height, bool rle8)
{
    qint64 row = 0;
    while (at + 2 <= n) {
        const int first = p[at], second = p[at + 1];
        at += 2;
        if (first != 0)
            continue;  // a run
        if (second == 0) {  // end of line
            if (++row >= height)
                return true;
        } else if (second == 1) {  // end of bitmap
            return true;
        } else if (second == 2) {  // delta: right, up
            if (at + 2 > n)
                return false;
            row += p[at + 1];
            at += 2;
            if (row >= height)
                return true;
        } else {  // absolute: `second` pixels, padded to a 16-bit boundary
            const qint64 count = rle8 ? second : (second + 1) / 2;
            at += (count + 1) / 2 * 2;
        }
    }
    return false;
}

Format Parse(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<Bytes>(bytes.constData());
    const qint64 n = bytes.size();
    if (n < kInfo + 12)
        return Refuse("truncated BMP header");
    Format f;
    f.offBits = Le32(p + 10);
    f.infoSize = Le32(p + kInfo);
    if (f.infoSize == 12) {  // OS/2 BITMAPCOREHEADER
        f.width = Le16(p + 18);
        f.height = std::int16_t(Le16(p + 20));
        f.bitCount = Le16(p + 24);
    } else if (f.infoSize >= 40 && f.infoSize <= 124) {
        if (n < kInfo + 40)
            return Refuse("truncated BMP header");
        f.width = std::int32_t(Le32(p + 18));
        f.height = std::int32_t(Le32(p + 22));
        f.bitCount = Le16(p + 28);
        f.compression = Le32(p + 30);
    } else {
        return Refuse("bad BMP header");
    }
    f.topDown = f.height < 0;
    f.height = std::abs(f.height);
    if (f.width <= 0 || f.height == 0)
        return Refuse("bad BMP size");
    if (f.width > 65535 || f.height > 65535)
        return Refuse("picture too large");
    const int bpp = f.bitCount;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return Refuse("unsupported BMP depth");
    if (f.offBits < kInfo + f.infoSize || f.offBits >= n)
        return Refuse("truncated BMP data");

    if (f.compression == kRle8 || f.compression == kRle4) {
        if ((f.compression == kRle8) != (bpp == 8) || (f.compression == kRle4) != (bpp == 4))
            return Refuse("unsupported BMP compression");
        if (f.topDown)
            return Refuse("bad BMP header");
        if (!RunsComplete(p, n, f.offBits, f.height, f.compression == kRle8))
            return Refuse("truncated BMP data");
        return f;
    }
    if (f.compression != kRgb && f.compression != kBitfields && f.compression != kAlphaBitfields)
        return Refuse("unsupported BMP compression");
    if (f.compression != kRgb && bpp != 16 && bpp != 32)
        return Refuse("bad BMP header");
    f.stride = (f.width * bpp + 31) / 32 * 4;
    // The last row's padding may be left off.
    const qint64 needed = f.stride * (f.height - 1) + (f.width * bpp + 7) / 8;
    if (f.offBits + needed > n)
        return Refuse("truncated BMP data");
    const bool v4 = f.infoSize >= kV4Size;
    if (bpp == 16 || bpp == 32) {
        f.masks = bpp == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                            : std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0};
        if (f.compression != kRgb) {
            if (kMasks + 12 > n)
                return Refuse("truncated BMP header");
            for (int c = 0; c < 3; ++c)
                f.masks[std::size_t(c)] = Le32(p + kMasks + 4 * c);
        }
        // Qt takes alpha from a V4 or V5 header's mask, but not for 16-bit
        // pictures without BITFIELDS.
        if (v4 && (bpp == 32 || f.compression != kRgb))
            f.masks[3] = Le32(p + kAlphaMask);
    }
    const qint64 used = f.infoSize >= 40 ? Le32(p + 46) : 0;  // biClrUsed
    if (bpp <= 8) {
        f.colours = int(used == 0 ? qint64(1) << bpp : std::min<qint64>(used, 256));
        f.paletteAt = kInfo + f.infoSize;
    }
    // Streamed: the headers Qt reads (40, V4, V5) without the alpha
    // BITFIELDS variant, plain masks, a palette of at most 2^bpp entries
    // before the pixels.
    const bool knownHeader = f.infoSize == 40 || f.infoSize == kV4Size || f.infoSize == 124;
    if (bpp <= 8) {
        f.streamed = knownHeader && used <= (qint64(1) << bpp) && f.paletteAt + 4 * qint64(f.colours) <= f.offBits;
    } else if (bpp == 24) {
        f.streamed = knownHeader;
    } else {
        f.streamed = knownHeader && f.compression != kAlphaBitfields && PlainMasks(f.masks, bpp);
    }
    return f;
}

// The value Qt gives a channel of `mask` in pixel `v`: the bits under the
// mask times 256 / 2^bits (a 5-bit value v reads v * 8).
std::uint32_t QtChannel(std::uint32_t v, std::uint32_t mask)
{
    if (mask == 0)
        return 0;
    const int shift = std::countr_zero(mask);
    const std::uint32_t low = mask >> shift;
    return (((v & mask) >> shift) * (256 / (low + 1))) & 0xFF;
}

// A channel of b < 8 bits, read by Qt as v * 2^(8-b), stretched to full range
// v * 255 / (2^b - 1), as DecodePicture does after Qt's decode.
std::uint32_t Stretched(std::uint32_t q, int bits)
{
    if (bits <= 0 || bits >= 8)
        return q;
    const std::uint32_t max = (1u << bits) - 1;
    const std::uint32_t v = std::min(q >> (8 - bits), max);
    return (v * 255 + max / 2) / max;
}

// The straight colour of every value of a pixel under `f`'s masks (16 bits).
std::vector<QRgb> MaskTable(const Format& f, std::size_t values)
{
    std::vector<QRgb> table(values);
    const bool alpha = f.masks[3] != 0;
    for (std::size_t v = 0; v < values; ++v) {
        std::uint32_t c[3];
        for (int k = 0; k < 3; ++k) {
            c[k] = QtChannel(std::uint32_t(v), f.masks[std::size_t(k)]);
            if (!alpha)
                c[k] = Stretched(c[k], std::popcount(f.masks[std::size_t(k)]));
        }
        table[v] = qRgba(int(c[0]), int(c[1]), int(c[2]), alpha ? int(QtChannel(std::uint32_t(v), f.masks[3])) : 255);
    }
    return table;
}

}  // namespace

bool LooksLikeBmp(const QByteArray& bytes) { return bytes.startsWith("BM"); }

Picture ReadBmp(const QByteArray& bytes, const DecodeOptions& options)
{
    const Format f = Parse(bytes);
    if (f.error)
        return Refused(f.error);
    if (!f.streamed)
        return ReadWithQt(bytes, "bmp", options);
    const auto* file = reinterpret_cast<Bytes>(bytes.constData());
    const auto w = std::uint32_t(f.width), h = std::uint32_t(f.height);
    const bool alpha = f.masks[3] != 0;
    PictureSink sink(options);
    if (!sink.start(QSize(int(w), int(h)), alpha, std::size_t(w) * 4))
        return Refused("out of memory");
    AreaAverage& average = sink.average();
    // Palette pictures and 16-bit ones go through a table of colours; 24 and
    // 32 bits with the usual masks are averaged straight from the file.
    std::vector<QRgb> table;
    if (f.bitCount <= 8) {
        table.assign(256, qRgb(0, 0, 0));  // Qt's colour for an index past the palette
        for (int i = 0; i < f.colours; ++i) {
            const Bytes e = file + f.paletteAt + 4 * i;
            table[std::size_t(i)] = qRgb(e[2], e[1], e[0]);
        }
    } else if (f.bitCount == 16) {
        table = MaskTable(f, 65536);
    }
    const bool usualMasks = f.masks[0] == 0xFF0000 && f.masks[1] == 0xFF00 && f.masks[2] == 0xFF &&
                            (f.masks[3] == 0 || f.masks[3] == 0xFF000000);
    const std::size_t rowBytes = std::size_t((f.width * f.bitCount + 7) / 8);
    std::vector<QRgb> colours;  // the last row converted through the table
    Bytes before = nullptr;
    for (std::uint32_t y = 0; y < h; ++y) {
        if (sink.cancelled())
            return Cancelled();
        const Bytes row = file + f.offBits + f.stride * qint64(f.topDown ? y : h - 1 - y);
        // A row stored like the one before (flat areas of drawings) is not
        // converted again.
        if (before && std::memcmp(row, before, rowBytes) == 0 && !colours.empty()) {
            if (alpha)
                average.addRow<pixel::Argb32>(reinterpret_cast<const unsigned char*>(colours.data()));
            else
                average.addRow<pixel::Rgb32>(reinterpret_cast<const unsigned char*>(colours.data()));
            continue;
        }
        before = row;
        if (f.bitCount == 24) {
            average.addRow<pixel::Bgr8>(row);
            continue;
        }
        if (f.bitCount == 32 && usualMasks) {
            if (alpha)
                average.addRow<pixel::Bgra8>(row);
            else
                average.addRow<pixel::Bgrx8>(row);
            continue;
        }
        colours.resize(w);
        QRgb* out = colours.data();
        if (f.bitCount == 32) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint32_t v = Le32(row + 4 * x);
                out[x] = qRgba(int(QtChannel(v, f.masks[0])), int(QtChannel(v, f.masks[1])),
                               int(QtChannel(v, f.masks[2])), alpha ? int(QtChannel(v, f.masks[3])) : 255);
            }
        } else if (f.bitCount == 16) {
            for (std::uint32_t x = 0; x < w; ++x)
                out[x] = table[Le16(row + 2 * x)];
        } else if (f.bitCount == 8) {
            for (std::uint32_t x = 0; x < w; ++x)
                out[x] = table[row[x]];
        } else {
            const int bpp = f.bitCount, perByte = 8 / bpp, mask = (1 << bpp) - 1;
            for (std::uint32_t x = 0; x < w; ++x)
                out[x] = table[std::size_t((row[x / perByte] >> ((perByte - 1 - int(x % perByte)) * bpp)) & mask)];
        }
        if (alpha)
            average.addRow<pixel::Argb32>(reinterpret_cast<const unsigned char*>(out));
        else
            average.addRow<pixel::Rgb32>(reinterpret_cast<const unsigned char*>(out));
    }
    return sink.finish();
}
