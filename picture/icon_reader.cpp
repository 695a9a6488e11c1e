#include "picture/icon_reader.h"

#include "picture/bmp_reader.h"
#include "picture/decode_control.h"
#include "picture/png_reader.h"
#include "picture/reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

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

// The signature, then IHDR: length, "IHDR", width, height, bit depth, colour type.
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr qint64 kIhdrEnd = 8 + 8 + 13;

using bytes::Be32;
using bytes::Le16;
using bytes::Le32;

// "第 3 个图像：" before an entry's reason, in an icon of more than one.
QString Which(int i, int count)
{
    return count > 1 ? QStringLiteral("第 %1 个图像：").arg(i + 1) : QString();
}

// A PNG entry larger than kMaxIconEntrySide.
constexpr char kEntryTooLarge[] = "超出格式的上限：图标中的 PNG 图像边长超过 1024 像素";

// An entry's reason is that of the kind the whole file is refused for.
DecodeFailure FailureOf(const char* reason)
{
    return reason == kEntryTooLarge || reason == why::kTooLarge ? DecodeFailure::BeyondLimits : DecodeFailure::Damaged;
}

// One entry as its own header describes it, its data not decoded.
struct Entry {
    const std::uint8_t* data = nullptr;
    qint64 size = 0;  // bytes from `data` to what the entry may use
    bool png = false;
    QSize pixels;
    int depth = 0;
    // DIB entries: where each part lies in `data`.
    std::array<std::uint32_t, 4> masks{};
    qint64 paletteAt = 0, colours = 0;
    qint64 xorAt = 0, xorStride = 0, andAt = 0, andStride = 0;
    bool hasMask = false;
};

int PngDepth(const std::uint8_t* p)
{
    // IHDR: bit depth at 24, colour type at 25.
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

const char* ListPng(Entry& e)
{
    if (e.size < kIhdrEnd || Be32(e.data + 8) != 13 || std::memcmp(e.data + 12, "IHDR", 4) != 0)
        return why::kDamaged;
    const std::uint32_t w = Be32(e.data + 16), h = Be32(e.data + 20);
    if (w == 0 || h == 0)
        return why::kDamaged;
    if (w > std::uint32_t(kMaxIconEntrySide) || h > std::uint32_t(kMaxIconEntrySide))
        return kEntryTooLarge;
    e.pixels = QSize(int(w), int(h));
    e.depth = PngDepth(e.data);
    return nullptr;
}

// The DIB's header, masks and palette, and that its pixels and mask are there.
const char* ListDib(Entry& e)
{
    const std::uint8_t* p = e.data;
    const qint64 size = e.size;
    if (size < kInfoHeaderSize || Le32(p) < kInfoHeaderSize || qint64(Le32(p)) > size)
        return why::kDamaged;
    const qint64 headerSize = Le32(p);
    const qint64 width = std::int32_t(Le32(p + kBiWidth));
    // The height counts the XOR pixels and the AND mask together.
    const qint64 height = std::int32_t(Le32(p + kBiHeight)) / 2;
    const int depth = Le16(p + kBiBitCount);
    const std::uint32_t compression = Le32(p + kBiCompression);
    const std::uint32_t clrUsed = Le32(p + kBiClrUsed);
    if (width <= 0 || height <= 0)
        return why::kDamaged;
    if (width > kMaxPictureSide || height > kMaxPictureSide)
        return why::kTooLarge;
    if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32)
        return "不支持的图标位深度";
    const bool bitfields = (compression == dib::kBitfields || compression == dib::kAlphaBitfields) &&
                           (depth == 16 || depth == 32);
    if (compression != dib::kRgb && !bitfields)
        return "不支持的图标压缩方式";
    e.pixels = QSize(int(width), int(height));
    e.depth = depth;

    qint64 at = headerSize;
    if (depth == 16 || depth == 32) {
        if (dib::ReadMasks(p, size, headerSize, depth, compression, e.masks))
            return why::kIncomplete;
        at += dib::MasksAfterHeader(headerSize, compression);
        // An icon's 32-bit pixels always carry alpha (all zero: the mask).
        if (depth == 32 && compression == dib::kRgb)
            e.masks[3] = 0xFF000000;
    } else if (depth <= 8) {
        const qint64 maxColours = qint64(1) << depth;
        e.colours = clrUsed ? qint64(clrUsed) : maxColours;
        if (e.colours > maxColours)
            return why::kDamaged;
        e.paletteAt = at;
        at += e.colours * 4;
    }
    // Rows are padded to 4 bytes; both arrays are stored bottom row first.
    e.xorStride = (width * depth + 31) / 32 * 4;
    e.andStride = (width + 31) / 32 * 4;
    e.xorAt = at;
    e.andAt = at + e.xorStride * height;
    e.hasMask = e.andAt + e.andStride * height <= size;
    if (at > size || e.andAt > size || (!e.hasMask && depth < 32))
        return why::kIncomplete;
    return nullptr;
}

// The bit of the AND mask for pixel x of a mask row.
bool MaskBit(const std::uint8_t* row, qint64 x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

// Decodes a DIB entry whole, 取消 seen at every row (the mask's pass too);
// null when the decode is to stop or the image cannot be had.
QImage DecodeDib(const Entry& e, DecodeControl& control)
{
    const int w = e.pixels.width(), h = e.pixels.height();
    QImage image(w, h, QImage::Format_ARGB32);
    if (image.isNull())
        return {};
    const dib::RowConverter converter(e.depth, e.masks, e.data + e.paletteAt, int(e.colours));
    bool anyAlpha = false;
    for (int row = 0; row < h; ++row) {
        if (control.stopped())
            return {};
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(h - 1 - row));
        converter.convert(e.data + e.xorAt + row * e.xorStride, std::uint32_t(w), out);
        if (converter.alpha() && !anyAlpha)
            anyAlpha = std::any_of(out, out + w, [](QRgb c) { return qAlpha(c) != 0; });
        control.progress(0.5 * (row + 1) / h);
    }
    // An entry whose alpha is all zero is an old-style icon: its mask says
    // what is transparent, as it does for every entry without alpha.
    if (!(converter.alpha() && anyAlpha)) {
        for (int row = 0; row < h; ++row) {
            if (control.stopped())
                return {};
            auto* out = reinterpret_cast<QRgb*>(image.scanLine(h - 1 - row));
            const std::uint8_t* mask = e.hasMask ? e.data + e.andAt + row * e.andStride : nullptr;
            for (int x = 0; x < w; ++x)
                out[x] = mask && MaskBit(mask, x) ? 0u : (out[x] | 0xFF000000u);
            control.progress(0.5 + 0.5 * (row + 1) / h);
        }
    }
    control.progress(1);
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    return image;
}

}  // namespace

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
    DecodeControl own;
    DecodeControl& control = options.control ? *options.control : own;
    if (!LooksLikeIco(bytes) && !LooksLikeCur(bytes))
        return Refused(why::kNotAPicture, DecodeFailure::NotAPicture);
    if (bytes.size() < kDirSize)
        return Refused(why::kIncomplete);
    const std::uint8_t* file = bytes::Of(bytes);
    const qint64 fileSize = bytes.size();
    const int count = Le16(file + 4);
    if (count == 0)
        return Refused("图标文件中没有图像");
    const qint64 directoryEnd = kDirSize + qint64(count) * kEntrySize;
    if (directoryEnd > fileSize)
        return Refused(why::kIncomplete);

    // Every entry listed from its own header.
    std::vector<Entry> entries(std::size_t(count), Entry{});
    Picture pic;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* dirEntry = file + kDirSize + qint64(i) * kEntrySize;
        const qint64 offset = Le32(dirEntry + kEntryOffset);
        const qint64 bytesInRes = Le32(dirEntry + kEntryBytesInRes);
        const QString which = Which(i, count);
        if (offset >= fileSize)
            return Refused(which + QString::fromUtf8(why::kIncomplete));
        if (offset < directoryEnd)
            return Refused(which + QString::fromUtf8(why::kDamaged));
        // Reads stay inside the file; dwBytesInRes is not trusted beyond it.
        Entry& e = entries[std::size_t(i)];
        e.data = file + offset;
        e.size = fileSize - offset;
        e.png = e.size >= qint64(kPngSignature.size()) && std::equal(kPngSignature.begin(), kPngSignature.end(), e.data);
        if (e.png && bytesInRes > 0)
            e.size = std::min(e.size, bytesInRes);
        if (const char* reason = e.png ? ListPng(e) : ListDib(e))
            return Refused(which + QString::fromUtf8(reason), FailureOf(reason));
        pic.sizes.append(e.pixels);
        pic.depths.append(e.depth);
    }

    // The entries drawn: at each icon side, in the preview, and at the
    // icon's own size (the largest, deepest: `image`).
    const qsizetype largest = pic.entryFor(QSize(kMaxPictureSide, kMaxPictureSide), true);
    pic.fullSize = pic.sizes[largest];
    std::vector<bool> used(std::size_t(count), false);
    used[std::size_t(largest)] = true;
    used[std::size_t(pic.entryFor(
        pic.fullSize.scaled(kIconPreviewSide, kIconPreviewSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)), true))] =
        true;
    // At each side the decode asks for, the entry drawn at that side's size.
    struct Drawn {
        int side;
        qsizetype entry;
    };
    std::vector<Drawn> atSide;
    for (int n : options.sides) {
        if (n < 1 || n > kGridSide)
            continue;
        atSide.push_back({n, pic.entryFor(AverageSize(n, pic.fullSize, options.keepAspect), true)});
        used[std::size_t(atSide.back().entry)] = true;
    }

    // Progress through the entries decoded, by their pixels.
    double whole = 0;
    for (int i = 0; i < count; ++i)
        if (used[std::size_t(i)])
            whole += double(entries[std::size_t(i)].pixels.width()) * entries[std::size_t(i)].pixels.height();
    double done = 0;
    DecodeOptions entryOptions = options;
    entryOptions.control = &control;
    entryOptions.preview = true;  // an entry is drawn whole
    pic.images.resize(count);
    for (int i = 0; i < count; ++i) {
        if (!used[std::size_t(i)])
            continue;
        const Entry& e = entries[std::size_t(i)];
        const QString which = Which(i, count);
        const double pixels = double(e.pixels.width()) * e.pixels.height();
        control.setStage(done / whole, (done + pixels) / whole);
        done += pixels;
        if (control.stopped())
            return Stopped(control);
        QImage image;
        if (e.png) {
            const Picture entry =
                ReadPng(QByteArray::fromRawData(reinterpret_cast<const char*>(e.data), qsizetype(e.size)), entryOptions);
            if (control.stopped())
                return Stopped(control);
            if (entry.isNull())
                return Refused(which + (entry.error.isEmpty() ? QString::fromUtf8(why::kDamaged) : entry.error),
                               entry.failure == DecodeFailure::None ? DecodeFailure::Damaged : entry.failure);
            if (entry.fullSize != e.pixels)
                return Refused(which + QString::fromUtf8(why::kDamaged));
            image = entry.image;
            // A PNG entry larger than the grid is held as its preview: where
            // it is the entry drawn at an icon side, its exact average there
            // is drawn instead of the preview scaled again.
            if (entry.image.size() != e.pixels)
                for (const Drawn& drawn : atSide)
                    if (drawn.entry == i)
                        for (const QImage& average : entry.averages)
                            if (average.size() ==
                                AverageSize(drawn.side, e.pixels, options.keepAspect).boundedTo(e.pixels))
                                pic.averages.append(average);
            image.convertTo(QImage::Format_ARGB32_Premultiplied);
        } else {
            image = DecodeDib(e, control);
            if (control.stopped())
                return Stopped(control);
            if (image.isNull())
                return OutOfMemory();
        }
        pic.images[i] = image;
    }
    pic.image = pic.images[largest];
    return pic;
}
