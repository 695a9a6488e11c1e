#include "picture/icon_reader.h"

#include "picture/png_reader.h"
#include "picture/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace {

// ICONDIR: idReserved 0, idType 1 (icon) or 2 (cursor), idCount; then idCount
// ICONDIRENTRY records of 16 bytes. All little-endian.
constexpr qsizetype kDirSize = 6;
constexpr qsizetype kEntrySize = 16;
constexpr int kEntryBytesInRes = 8;
constexpr int kEntryOffset = 12;

// BITMAPINFOHEADER (40 bytes; later versions only add fields at the end).
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr int kBiWidth = 4, kBiHeight = 8, kBiBitCount = 14, kBiCompression = 16, kBiClrUsed = 32;
constexpr std::uint32_t kBiRgb = 0, kBiBitfields = 3;
// With BI_BITFIELDS the red, green and blue masks (and alpha, from the V3
// header on) follow the 40 header bytes, inside the header when it is longer.
constexpr int kMasksAt = 40;

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

using bytes::Le16;
using bytes::Le32;

// One colour channel described by a bit mask, scaled to 0..255.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    explicit Channel(std::uint32_t m = 0) : mask(m)
    {
        if (m) {
            shift = std::countr_zero(m);
            bits = std::popcount(m >> shift);
            if (bits > 8) {  // keep the top 8 bits
                shift += bits - 8;
                bits = 8;
                mask = ((1u << 8) - 1) << shift;
            }
        }
    }
    int value(std::uint32_t pixel) const
    {
        if (!mask)
            return 0;
        return int(StretchChannel((pixel & mask) >> shift, bits));
    }
};

// Bits are read from the entry's bytes by a row and a bit position.
int Bits(const std::uint8_t* row, qint64 index, int depth)
{
    const qint64 bit = index * depth;
    const std::uint8_t byte = row[bit / 8];
    return (byte >> (8 - depth - bit % 8)) & ((1 << depth) - 1);
}

struct EntryResult {
    IconEntry entry;
    const char* error = nullptr;
};

int PngDepth(const std::uint8_t* p, qint64 size)
{
    // IHDR: bit depth at 24, colour type at 25.
    if (size < 26)
        return 32;
    const int bitDepth = p[24];
    switch (p[25]) {
    case 0: return bitDepth;      // grey
    case 2: return 3 * bitDepth;  // RGB
    case 3: return bitDepth;      // palette
    case 4: return 2 * bitDepth;  // grey and alpha
    case 6: return 4 * bitDepth;  // RGBA
    default: return 32;
    }
}

EntryResult ReadDib(const std::uint8_t* p, qint64 size, qint64 maxPixels)
{
    EntryResult r;
    if (size < 4 || Le32(p) < kInfoHeaderSize || qint64(Le32(p)) > size) {
        r.error = "bad icon entry header";
        return r;
    }
    const std::uint32_t headerSize = Le32(p);
    const qint64 width = std::int32_t(Le32(p + kBiWidth));
    const qint64 doubleHeight = std::int32_t(Le32(p + kBiHeight));
    const int depth = Le16(p + kBiBitCount);
    const std::uint32_t compression = Le32(p + kBiCompression);
    const std::uint32_t clrUsed = Le32(p + kBiClrUsed);
    // The height counts the XOR pixels and the AND mask together.
    const qint64 height = doubleHeight / 2;
    if (width <= 0 || height <= 0) {
        r.error = "bad icon entry size";
        return r;
    }
    if (width * height > maxPixels) {
        r.error = "icon too large";
        return r;
    }
    if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) {
        r.error = "unsupported icon entry depth";
        return r;
    }
    const bool bitfields = compression == kBiBitfields && (depth == 16 || depth == 32);
    if (compression != kBiRgb && !bitfields) {
        r.error = "unsupported icon entry compression";
        return r;
    }

    qint64 at = headerSize;
    Channel red, green, blue, alpha;
    if (bitfields) {
        const qint64 masksEnd = kMasksAt + 12;
        if (size < masksEnd) {
            r.error = "truncated icon entry";
            return r;
        }
        red = Channel(Le32(p + kMasksAt));
        green = Channel(Le32(p + kMasksAt + 4));
        blue = Channel(Le32(p + kMasksAt + 8));
        if (headerSize >= kMasksAt + 16)
            alpha = Channel(Le32(p + kMasksAt + 12));
        if (headerSize == kInfoHeaderSize)
            at += 12;
    } else if (depth == 16) {
        red = Channel(0x7C00);
        green = Channel(0x03E0);
        blue = Channel(0x001F);
    } else if (depth == 32) {
        red = Channel(0x00FF0000);
        green = Channel(0x0000FF00);
        blue = Channel(0x000000FF);
        alpha = Channel(0xFF000000);
    }

    std::array<QRgb, 256> palette{};
    if (depth <= 8) {
        const qint64 maxColours = qint64(1) << depth;
        const qint64 colours = clrUsed ? qint64(clrUsed) : maxColours;
        if (colours > maxColours) {
            r.error = "bad icon palette";
            return r;
        }
        if (at + colours * 4 > size) {
            r.error = "truncated icon entry";
            return r;
        }
        for (qint64 i = 0; i < colours; ++i) {
            const std::uint8_t* c = p + at + 4 * i;  // blue, green, red, reserved
            palette[std::size_t(i)] = qRgb(c[2], c[1], c[0]);
        }
        for (qint64 i = colours; i < 256; ++i)
            palette[std::size_t(i)] = qRgb(0, 0, 0);
        at += colours * 4;
    }

    // Rows are padded to 4 bytes; both arrays are stored bottom row first.
    const qint64 xorStride = (width * depth + 31) / 32 * 4;
    const qint64 andStride = (width + 31) / 32 * 4;
    const qint64 xorAt = at;
    const qint64 andAt = xorAt + xorStride * height;
    const bool hasMask = andAt + andStride * height <= size;
    if (andAt > size || (!hasMask && depth < 32)) {
        r.error = "truncated icon entry";
        return r;
    }

    QImage image(int(width), int(height), QImage::Format_ARGB32);
    if (image.isNull()) {
        r.error = "out of memory";
        return r;
    }
    bool anyAlpha = false;
    for (qint64 row = 0; row < height; ++row) {
        const std::uint8_t* src = p + xorAt + row * xorStride;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(int(height - 1 - row)));
        for (qint64 x = 0; x < width; ++x) {
            switch (depth) {
            case 1:
            case 4:
            case 8:
                out[x] = palette[std::size_t(Bits(src, x, depth))];
                break;
            case 24: {
                const std::uint8_t* c = src + 3 * x;
                out[x] = qRgb(c[2], c[1], c[0]);
                break;
            }
            case 16:
            case 32: {
                const std::uint8_t* c = src + (depth / 8) * x;
                const std::uint32_t v = depth == 16 ? Le16(c) : Le32(c);
                const int a = alpha.mask ? alpha.value(v) : 255;
                anyAlpha = anyAlpha || (alpha.mask && a != 0);
                out[x] = qRgba(red.value(v), green.value(v), blue.value(v), a);
                break;
            }
            }
        }
    }
    // A 32-bit entry whose alpha is all zero is an old-style icon: its mask
    // says what is transparent, as it does for every shallower entry.
    const bool useAlpha = alpha.mask && anyAlpha;
    for (qint64 row = 0; row < height; ++row) {
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(int(height - 1 - row)));
        const std::uint8_t* mask = hasMask ? p + andAt + row * andStride : nullptr;
        for (qint64 x = 0; x < width; ++x) {
            if (useAlpha)
                continue;
            const bool transparent = mask && Bits(mask, x, 1);
            out[x] = transparent ? 0u : (out[x] | 0xFF000000u);
        }
    }
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    r.entry.image = image;
    r.entry.depth = depth;
    return r;
}

}  // namespace

bool LooksLikeIcon(const QByteArray& bytes)
{
    if (bytes.size() < 4)
        return false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    return Le16(p) == 0 && (Le16(p + 2) == 1 || Le16(p + 2) == 2);
}

namespace {
// A PNG entry goes through the PNG reader like any other PNG, under the
// icon's control and budget, held first to the largest entry an icon may
// sensibly hold.
QImage DecodePngEntry(const QByteArray& png, DecodeControl* control, QString* error)
{
    if (png.size() < 24 || bytes::Be32(bytes::Of(png) + 16) > std::uint32_t(kMaxIconEntrySide) ||
        bytes::Be32(bytes::Of(png) + 20) > std::uint32_t(kMaxIconEntrySide)) {
        *error = QStringLiteral("icon image too large");
        return {};
    }
    DecodeOptions options;
    options.control = control;
    const Picture picture = ReadPng(png, options);
    *error = picture.error;
    return picture.image;
}
}  // namespace

QList<IconEntry> ReadIcon(const QByteArray& bytes, qint64 maxPixels, DecodeControl* control, QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return QList<IconEntry>{};
    };
    if (!LooksLikeIcon(bytes))
        return fail(QStringLiteral("not an icon"));
    if (bytes.size() < kDirSize)
        return fail(QStringLiteral("truncated icon directory"));
    const auto* file = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const qint64 fileSize = bytes.size();
    const int count = Le16(file + 4);
    if (count == 0)
        return fail(QStringLiteral("icon has no images"));
    if (kDirSize + qint64(count) * kEntrySize > fileSize)
        return fail(QStringLiteral("truncated icon directory"));

    QList<IconEntry> entries;
    qint64 budget = maxPixels;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* dirEntry = file + kDirSize + qint64(i) * kEntrySize;
        const qint64 offset = Le32(dirEntry + kEntryOffset);
        const qint64 bytesInRes = Le32(dirEntry + kEntryBytesInRes);
        const QString which = count > 1 ? QStringLiteral("icon image %1: ").arg(i + 1) : QString();
        if (offset >= fileSize)
            return fail(which + QStringLiteral("offset past the end"));
        if (offset < kDirSize + qint64(count) * kEntrySize)
            return fail(which + QStringLiteral("bad image offset"));
        // Reads stay inside the file; dwBytesInRes is not trusted beyond it.
        const std::uint8_t* p = file + offset;
        const qint64 size = fileSize - offset;
        IconEntry entry;
        if (size >= qint64(kPngSignature.size()) && std::equal(kPngSignature.begin(), kPngSignature.end(), p)) {
            QString pngError;
            const qint64 pngSize = std::min(size, std::max<qint64>(bytesInRes, 0));
            const QByteArray pngBytes = QByteArray::fromRawData(reinterpret_cast<const char*>(p), qsizetype(pngSize ? pngSize : size));
            entry.image = DecodePngEntry(pngBytes, control, &pngError);
            if (entry.image.isNull())
                return fail(which + (pngError.isEmpty() ? QStringLiteral("bad PNG image") : pngError));
            entry.image.convertTo(QImage::Format_ARGB32_Premultiplied);
            entry.depth = PngDepth(p, size);
        } else {
            EntryResult r = ReadDib(p, size, budget);
            if (r.error)
                return fail(which + QString::fromLatin1(r.error));
            entry = r.entry;
        }
        budget -= qint64(entry.image.width()) * entry.image.height();
        entries.append(entry);
    }
    return entries;
}


bool LooksLikeIco(const QByteArray& bytes)
{
    return bytes.size() >= 4 && Le16(bytes::Of(bytes)) == 0 && Le16(bytes::Of(bytes) + 2) == 1;
}

bool LooksLikeCur(const QByteArray& bytes)
{
    return bytes.size() >= 4 && Le16(bytes::Of(bytes)) == 0 && Le16(bytes::Of(bytes) + 2) == 2;
}

Picture ReadIco(const QByteArray& bytes, const DecodeOptions& options)
{
    QString error;
    const QList<IconEntry> entries = ReadIcon(bytes, kMaxWholePixels, options.control, &error);
    if (entries.isEmpty())
        return Refused(error);
    Picture pic;
    for (const IconEntry& e : entries) {
        pic.images.append(e.image);
        pic.depths.append(e.depth);
    }
    // At its own size an icon is its largest, deepest image.
    pic.image = pic.bestFor(QSize(kMaxPictureSide, kMaxPictureSide));
    pic.fullSize = pic.image.size();
    return pic;
}
