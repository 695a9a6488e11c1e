#include "picture/bmp_reader.h"

#include "picture/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = bytes::Ptr;
using bytes::Le16;
using bytes::Le32;

using dib::kAlphaBitfields;
using dib::kBitfields;
using dib::kRgb;
using dib::kRle4;
using dib::kRle8;
// BITMAPFILEHEADER (14 bytes), then the info header.
constexpr qint64 kInfo = 14;
constexpr qint64 kV2Size = 52, kV3Size = 56, kV4Size = 108, kV5Size = 124;

// Everything the headers say.
struct Format {
    const char* error = nullptr;
    DecodeFailure failure = DecodeFailure::Damaged;
    qint64 width = 0, height = 0;
    bool topDown = false;
    int bitCount = 0;
    std::uint32_t compression = kRgb;
    qint64 infoSize = 0, offBits = 0, stride = 0;
    std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha: 16 and 32 bits
    qint64 paletteAt = 0;                  // 1, 4 and 8 bits: 4-byte entries
    int colours = 0;
    bool streamed = false;
};

Format Refuse(const char* why, DecodeFailure failure = DecodeFailure::Damaged)
{
    Format f;
    f.error = why;
    f.failure = failure;
    return f;
}

constexpr char kUnsupportedDepth[] = "不支持的 BMP 位深度";
constexpr char kUnsupportedCompression[] = "不支持的 BMP 压缩方式";

// Masks this reader takes: each colour one run of bits, alpha none or such a
// run, no two overlapping, all inside the pixel. Each channel is stretched
// from its own width to 0..255 (StretchChannel), whatever the width.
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
        if ((run & (run + 1)) != 0 || (seen & m) != 0 || (bitCount == 16 && m > 0xFFFF))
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
        return Refuse(why::kIncomplete);
    Format f;
    f.offBits = Le32(p + 10);
    f.infoSize = Le32(p + kInfo);
    if (f.infoSize == 12) {  // OS/2 BITMAPCOREHEADER
        f.width = Le16(p + 18);
        f.height = std::int16_t(Le16(p + 20));
        f.bitCount = Le16(p + 24);
    } else if (f.infoSize >= 40 && f.infoSize <= 124) {
        if (n < kInfo + 40)
            return Refuse(why::kIncomplete);
        f.width = std::int32_t(Le32(p + 18));
        f.height = std::int32_t(Le32(p + 22));
        f.bitCount = Le16(p + 28);
        f.compression = Le32(p + 30);
    } else {
        return Refuse(why::kDamaged);
    }
    f.topDown = f.height < 0;
    f.height = std::abs(f.height);
    if (f.width <= 0 || f.height == 0)
        return Refuse(why::kDamaged);
    if (f.width > kMaxPictureSide || f.height > kMaxPictureSide)
        return Refuse(why::kTooLarge, DecodeFailure::BeyondLimits);
    const int bpp = f.bitCount;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return Refuse(kUnsupportedDepth);
    if (f.offBits < kInfo + f.infoSize || f.offBits >= n)
        return Refuse(why::kIncomplete);
    const qint64 used = f.infoSize >= 40 ? Le32(p + 46) : 0;  // biClrUsed
    if (bpp <= 8) {
        f.colours = int(used == 0 ? qint64(1) << bpp : std::min<qint64>(used, 256));
        f.paletteAt = kInfo + f.infoSize;
    }

    if (f.compression == kRle8 || f.compression == kRle4) {
        if ((f.compression == kRle8) != (bpp == 8) || (f.compression == kRle4) != (bpp == 4))
            return Refuse(kUnsupportedCompression);
        if (f.topDown)
            return Refuse(why::kDamaged);
        if (!RunsComplete(p, n, f.offBits, f.height, f.compression == kRle8))
            return Refuse(why::kIncomplete);
        // Always read here (ReadRuns): the entries an index can reach, of
        // those before the pixels (the rest black, as Qt gives an index past
        // the palette).
        f.colours = int(std::clamp<qint64>((f.offBits - f.paletteAt) / 4, 0, std::min(f.colours, 1 << bpp)));
        f.streamed = true;
        return f;
    }
    if (f.compression != kRgb && f.compression != kBitfields && f.compression != kAlphaBitfields)
        return Refuse(kUnsupportedCompression);
    if (f.compression != kRgb && bpp != 16 && bpp != 32)
        return Refuse(why::kDamaged);
    f.stride = (f.width * bpp + 31) / 32 * 4;
    // The last row's padding may be left off.
    const qint64 needed = f.stride * (f.height - 1) + (f.width * bpp + 7) / 8;
    if (f.offBits + needed > n)
        return Refuse(why::kIncomplete);
    // The masks (dib::ReadMasks): after a 40-byte header they lie before
    // the pixels.
    if (bpp == 16 || bpp == 32) {
        const qint64 available = (f.infoSize == 40 ? std::min(n, f.offBits) : n) - kInfo;
        if (dib::ReadMasks(p + kInfo, available, f.infoSize, bpp, f.compression, f.masks))
            return Refuse(why::kIncomplete);
    }
    // Streamed: the Windows headers (40, V2 to V5) with plain masks, a
    // palette of at most 2^bpp entries before the pixels. Qt takes the rest.
    const bool knownHeader = f.infoSize == 40 || f.infoSize == kV2Size || f.infoSize == kV3Size ||
                             f.infoSize == kV4Size || f.infoSize == kV5Size;
    if (bpp <= 8) {
        f.streamed = knownHeader && used <= (qint64(1) << bpp) && f.paletteAt + 4 * qint64(f.colours) <= f.offBits;
    } else if (bpp == 24) {
        f.streamed = knownHeader;
    } else {
        f.streamed = knownHeader && PlainMasks(f.masks, bpp);
    }
    return f;
}

// Run-length data (RLE8, RLE4), decoded a row at a time into the average,
// bottom row first as stored (the codes cannot be read from the top).
// Written here because no library hands these rows out one at a time: Qt's
// reader decodes the whole picture first (a few bytes may claim 16384 x 16384
// pixels), and it leaves the pixels the codes skip uninitialised. Skipped
// pixels (delta, end of line, end of bitmap) are the palette's first colour,
// as Pillow shows them.
//
// A row of the average is added only when a code ends it. Rows no code draws
// on (passed over by a delta, or left after end of bitmap or end of line) are
// added together, by one addRows call however many. Memory: one row.
Picture ReadRuns(const Format& f, Bytes file, qint64 n, const dib::RowConverter& table, PictureSink& sink)
{
    const auto w = std::uint32_t(f.width), h = std::uint32_t(f.height);
    const bool rle8 = f.compression == kRle8;
    AreaAverage& average = sink.average();
    const QRgb blank = table.colour(0);
    std::vector<QRgb> line(w, blank);
    std::uint32_t lo = w, hi = 0;  // the part of `line` drawn on; blank elsewhere
    std::uint32_t y = 0;           // rows from the bottom
    std::uint64_t x = 0;           // may run past the width: what lies there is not drawn
    std::uint32_t blankRows = 0;   // blank rows not added yet
    auto addBlankRows = [&] {
        if (blankRows)
            average.addRows<pixel::Rgb32>(reinterpret_cast<const unsigned char*>(line.data()), blankRows);
        blankRows = 0;
    };
    // Ends row y; false when cancelled.
    auto endRow = [&] {
        if (lo < hi) {
            average.addRow<pixel::Rgb32>(reinterpret_cast<const unsigned char*>(line.data()));
            std::fill(line.begin() + lo, line.begin() + hi, blank);
            lo = w, hi = 0;
        } else {
            ++blankRows;
        }
        ++y;
        return !sink.stopped();
    };
    // Where `count` pixels from x will be drawn on the row, clipped to it.
    auto draw = [&](std::uint32_t count) -> QRgb* {
        if (x >= w || y >= h)
            return nullptr;
        if (lo >= hi)
            addBlankRows();  // `line` is still blank: the rows before it go first
        const auto from = std::uint32_t(x), to = std::uint32_t(std::min<std::uint64_t>(x + count, w));
        lo = std::min(lo, from), hi = std::max(hi, to);
        return line.data() + from;
    };
    qint64 at = f.offBits;
    while (y < h && at + 2 <= n) {
        const int first = file[at], second = file[at + 1];
        at += 2;
        if (first != 0) {  // a run of one index (RLE8) or of two alternating (RLE4)
            if (QRgb* out = draw(std::uint32_t(first))) {
                const std::uint64_t m = std::min<std::uint64_t>(std::uint64_t(first), w - x);
                if (rle8)
                    std::fill(out, out + m, table.colour(second));
                else
                    for (std::uint64_t i = 0; i < m; ++i)
                        out[i] = table.colour(i % 2 ? second & 15 : second >> 4);
            }
            x += std::uint64_t(first);
        } else if (second == 0) {  // end of line
            if (!endRow())
                return Stopped(sink.control());
            x = 0;
        } else if (second == 1) {  // end of bitmap
            break;
        } else if (second == 2) {  // delta: right, then up
            if (at + 2 > n)
                break;
            const std::uint32_t right = file[at], up = file[at + 1];
            at += 2;
            if (up > 0) {
                if (!endRow())
                    return Stopped(sink.control());
                const std::uint32_t passed = std::min(up - 1, h - std::min(y, h));
                blankRows += passed;
                y += passed;
            }
            x += right;
        } else {  // absolute: `second` indices, padded to 16 bits
            const qint64 size = rle8 ? second : (second + 1) / 2;
            if (at + size > n)
                break;
            if (QRgb* out = draw(std::uint32_t(second))) {
                const std::uint64_t m = std::min<std::uint64_t>(std::uint64_t(second), w - x);
                for (std::uint64_t i = 0; i < m; ++i) {
                    const int b = file[at + qint64(rle8 ? i : i / 2)];
                    out[i] = table.colour(rle8 ? b : i % 2 ? b & 15 : b >> 4);
                }
            }
            x += std::uint64_t(second);
            at += (size + 1) / 2 * 2;
        }
    }
    // The row the codes ended in, and every row above it.
    if (y < h && !endRow())
        return Stopped(sink.control());
    blankRows += h - std::min(y, h);
    addBlankRows();
    // The rows went in bottom first: averaging commutes with flipping, so
    // only the small results are turned over.
    return sink.finish(4);
}

}  // namespace

bool LooksLikeBmp(const QByteArray& bytes) { return bytes.startsWith("BM"); }

Picture ReadBmp(const QByteArray& bytes, const DecodeOptions& options)
{
    const Format f = Parse(bytes);
    if (f.error)
        return Refused(f.error, f.failure);
    if (!f.streamed)
        return ReadWithQt(bytes, "bmp", options);
    const auto* file = reinterpret_cast<Bytes>(bytes.constData());
    const auto w = std::uint32_t(f.width), h = std::uint32_t(f.height);
    const bool alpha = f.masks[3] != 0;
    PictureSink sink(options);
    if (!sink.start(QSize(int(w), int(h)), alpha, std::size_t(w) * 4))
        return sink.notStarted();
    AreaAverage& average = sink.average();
    // Palette pictures and 16-bit ones go through a table of colours; 24 and
    // 32 bits with the usual masks are averaged straight from the file.
    const dib::RowConverter converter(f.bitCount, f.masks, f.bitCount <= 8 ? file + f.paletteAt : nullptr, f.colours);
    if (f.compression == kRle8 || f.compression == kRle4)
        return ReadRuns(f, file, bytes.size(), converter, sink);
    const bool usualMasks = f.masks[0] == 0xFF0000 && f.masks[1] == 0xFF00 && f.masks[2] == 0xFF &&
                            (f.masks[3] == 0 || f.masks[3] == 0xFF000000);
    if (f.bitCount <= 8) {
        std::array<QRgb, 256> palette;
        for (int i = 0; i < 256; ++i)
            palette[std::size_t(i)] = converter.colour(i);
        average.setPalette(palette.data(), 256);
    }
    const std::size_t rowBytes = std::size_t((f.width * f.bitCount + 7) / 8);
    auto rowAt = [&](std::uint32_t y) { return file + f.offBits + f.stride * qint64(f.topDown ? y : h - 1 - y); };
    for (std::uint32_t y = 0; y < h;) {
        if (sink.stopped())
            return Stopped(sink.control());
        const Bytes row = rowAt(y);
        // Rows stored alike (flat areas of drawings) are converted and
        // summed once, together.
        std::uint32_t alike = 1;
        while (y + alike < h && std::memcmp(rowAt(y + alike), row, rowBytes) == 0)
            ++alike;
        y += alike;
        if (f.bitCount == 24) {
            average.addRows<pixel::Bgr8>(row, alike);
            continue;
        }
        if (f.bitCount == 32 && usualMasks) {
            if (alpha)
                average.addRows<pixel::Bgra8>(row, alike);
            else
                average.addRows<pixel::Bgrx8>(row, alike);
            continue;
        }
        // Palette rows are summed as indices: from the file (which lives
        // until the decode ends) where they are a byte each, else unpacked
        // into the average's own buffer.
        if (f.bitCount <= 8) {
            if (f.bitCount == 8) {
                average.addKeptRow<pixel::Palette8>(row, alike);
                continue;
            }
            converter.indices(row, w, average.row());
            average.addRows<pixel::Palette8>(average.row(), alike);
            continue;
        }
        // Converted into the average's own buffer, so that a large picture
        // is summed on the second thread while the next row is converted.
        unsigned char* out = average.row();
        converter.convert(row, w, reinterpret_cast<QRgb*>(out));
        if (alpha)
            average.addRows<pixel::Argb32>(out, alike);
        else
            average.addRows<pixel::Rgb32>(out, alike);
    }
    return sink.finish();
}

namespace dib {

std::int64_t MasksAfterHeader(std::int64_t infoSize, std::uint32_t compression)
{
    if (infoSize != 40)
        return 0;
    return compression == kAlphaBitfields ? 16 : compression == kBitfields ? 12 : 0;
}

const char* ReadMasks(const std::uint8_t* info, std::int64_t available, std::int64_t infoSize, int bitCount,
                      std::uint32_t compression, std::array<std::uint32_t, 4>& masks)
{
    // BITFIELDS puts the colour masks right after a 40-byte header
    // (ALPHABITFIELDS alpha's too), inside a longer one at the same place.
    constexpr std::int64_t kMasksAt = 40, kAlphaAt = 52, kV3Size = 56;
    masks = bitCount == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                           : std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0};
    if (compression != kRgb) {
        const int count = compression == kAlphaBitfields ? 4 : 3;
        if (kMasksAt + 4 * count > available)
            return "truncated masks";
        for (int c = 0; c < count; ++c)
            masks[std::size_t(c)] = Le32(info + kMasksAt + 4 * c);
    }
    // Alpha from a V3, V4 or V5 header's mask, as Qt takes it: not for
    // 16-bit pictures without BITFIELDS.
    if (infoSize >= kV3Size && (bitCount == 32 || compression != kRgb)) {
        if (kAlphaAt + 4 > available)
            return "truncated masks";
        masks[3] = Le32(info + kAlphaAt);
    }
    return nullptr;
}

RowConverter::RowConverter(int bitCount, const std::array<std::uint32_t, 4>& masks, const std::uint8_t* palette,
                           int colours)
    : bitCount_(bitCount), alpha_(bitCount >= 16 && masks[3] != 0)
{
    for (int k = 0; k < 4; ++k) {
        const std::uint32_t m = masks[std::size_t(k)];
        if (m && (bitCount == 16 || bitCount == 32))
            channels_[k] = {std::countr_zero(m), std::popcount(m)};
    }
    if (bitCount <= 8) {
        table_.assign(256, qRgb(0, 0, 0));  // Qt's colour for an index past the palette
        for (int i = 0; i < std::min(colours, 256); ++i) {
            const std::uint8_t* e = palette + 4 * i;
            table_[std::size_t(i)] = qRgb(e[2], e[1], e[0]);
        }
    } else if (bitCount == 16) {
        // Every value once: a row is then looked up, not converted.
        table_.resize(65536);
        for (std::uint32_t v = 0; v < 65536; ++v)
            table_[v] = masked(v);
    }
}

QRgb RowConverter::masked(std::uint32_t v) const
{
    auto channel = [v](const Channel& c) -> int {
        if (c.bits == 0)
            return 0;
        const std::uint32_t low = c.bits >= 32 ? 0xFFFFFFFFu : (1u << c.bits) - 1;
        return int(StretchChannel((v >> c.shift) & low, c.bits));
    };
    return qRgba(channel(channels_[0]), channel(channels_[1]), channel(channels_[2]),
                 alpha_ ? channel(channels_[3]) : 255);
}

namespace {
// The indices of a row of 1 or 4 bits (2-bit DIBs are refused), a byte's
// pixels from its highest bits down, whole bytes first, each given to
// put(x, index).
template <class Put>
void Unpack(int bitCount, const std::uint8_t* row, std::uint32_t width, Put put)
{
    auto unpack = [&]<int kBits>() {
        constexpr int kPerByte = 8 / kBits;
        constexpr unsigned kMask = (1u << kBits) - 1;
        const std::uint32_t whole = width / kPerByte;
        for (std::uint32_t i = 0; i < whole; ++i)
            for (int k = 0; k < kPerByte; ++k)
                put(i * kPerByte + std::uint32_t(k), (row[i] >> (8 - kBits * (k + 1))) & kMask);
        for (int k = 0; k < int(width % kPerByte); ++k)
            put(whole * kPerByte + std::uint32_t(k), (row[whole] >> (8 - kBits * (k + 1))) & kMask);
    };
    if (bitCount == 4)
        unpack.template operator()<4>();
    else
        unpack.template operator()<1>();
}
}  // namespace

void RowConverter::indices(const std::uint8_t* row, std::uint32_t width, std::uint8_t* out) const
{
    Unpack(bitCount_, row, width, [out](std::uint32_t x, unsigned i) { out[x] = std::uint8_t(i); });
}

void RowConverter::convert(const std::uint8_t* row, std::uint32_t width, QRgb* out) const
{
    switch (bitCount_) {
    case 32:
        for (std::uint32_t x = 0; x < width; ++x)
            out[x] = masked(Le32(row + 4 * x));
        return;
    case 24:
        for (std::uint32_t x = 0; x < width; ++x, row += 3)
            out[x] = qRgb(row[2], row[1], row[0]);
        return;
    case 16:
        for (std::uint32_t x = 0; x < width; ++x)
            out[x] = table_[Le16(row + 2 * x)];
        return;
    case 8:
        for (std::uint32_t x = 0; x < width; ++x)
            out[x] = table_[row[x]];
        return;
    default:
        Unpack(bitCount_, row, width, [&](std::uint32_t x, unsigned i) { out[x] = table_[i]; });
        return;
    }
}

}  // namespace dib
