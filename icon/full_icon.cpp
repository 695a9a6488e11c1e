/*
 * Builds a complete .ico file in memory from square RGBA pictures. MakeFullIcon checks each
 * picture, has MakeDibEntry encode it, adds up the encoded lengths to find where each image will
 * start, and puts the bytes from MakeIconDirectory in front of the image data. Every stage reports
 * failure as an empty buffer, which MakeFullIcon passes on, so a partial file is never returned.
 * Nothing is kept between calls.
 */
#include "icon/full_icon.h"

#include <array>
#include <limits>

using namespace full_icon_layout;
using icon_bytes::WriteLe16;
using icon_bytes::WriteLe32;

namespace {
// Every entry is found through a 32-bit offset and size.
constexpr std::size_t kMaxFileBytes = std::numeric_limits<std::uint32_t>::max();

// Red, green, blue, alpha of pixel i, with alpha 0 written as colour 0,0,0.
std::array<std::uint8_t, 4> PixelOf(const RgbaImage& image, std::size_t i)
{
    // There is no bounds check here: i must be below size * size of a picture that has passed
    // IsValidRgbaImage.
    const std::uint8_t* p = image.rgba.data() + kBytesPerPixel * i;
    if (p[3] == 0)
        return {0, 0, 0, 0};
    return {p[0], p[1], p[2], p[3]};
}
}  // namespace

bool IsValidRgbaImage(const RgbaImage& image)
{
    // The range is tested first, so a negative size is never converted to a huge unsigned number
    // and the product stays small. A 16-pixel picture needs 4 * 16 * 16 = 1024 bytes.
    return image.size >= kMinImageSize && image.size <= kMaxImageSize &&
           image.rgba.size() == kBytesPerPixel * std::size_t(image.size) * std::size_t(image.size);
}

ByteBuffer MakeDibEntry(const RgbaImage& image)
{
    if (!IsValidRgbaImage(image))
        return {};
    const int n = image.size;
    const std::size_t side = std::size_t(n);
    const std::size_t pixelBytes = kBytesPerPixel * side * side;
    // Padding makes this more than n / 8: 16 pixels take 4 bytes, 48 pixels take 8.
    const std::size_t maskRow = MaskRowBytes(n);
    ByteBuffer out(DibEntrySize(n), 0);  // zero: the unused header fields and the mask's padding

    WriteLe32(out, kBiSize, std::uint32_t(kInfoHeaderSize));
    WriteLe32(out, kBiWidth, std::uint32_t(n));
    WriteLe32(out, kBiHeight, std::uint32_t(2 * n));  // the colour rows and the mask rows together
    WriteLe16(out, kBiPlanes, kPlanes);
    WriteLe16(out, kBiBitCount, kBitCount);
    WriteLe32(out, kBiCompression, 0);  // BI_RGB
    // The header is not counted: for n = 16 this is 1024 + 4 * 16 = 1088, while the whole entry is
    // 1128 bytes.
    WriteLe32(out, kBiSizeImage, std::uint32_t(pixelBytes + maskRow * side));

    const std::size_t maskStart = kInfoHeaderSize + pixelBytes;
    for (std::size_t y = 0; y < side; ++y) {
        // With n = 16, picture row 0 becomes stored row 15: its pixels start at 40 + 15 * 64 =
        // 1000 and its mask row at 1064 + 15 * 4 = 1124.
        const std::size_t stored = side - 1 - y;  // rows are stored bottom row first
        const std::size_t pixelRow = kInfoHeaderSize + stored * side * kBytesPerPixel;
        const std::size_t maskRowStart = maskStart + stored * maskRow;
        for (std::size_t x = 0; x < side; ++x) {
            const auto [r, g, b, a] = PixelOf(image, y * side + x);
            const std::size_t at = pixelRow + x * kBytesPerPixel;
            out[at] = b;
            out[at + 1] = g;
            out[at + 2] = r;
            out[at + 3] = a;
            // The buffer starts zeroed, so opaque pixels need no write. Pixel x = 10 sets 0x20 in
            // the row's second byte.
            if (a < kAlphaOpaqueFrom)  // transparent for a reader that only knows the mask
                out[maskRowStart + x / 8] |= std::uint8_t(0x80u >> (x % 8));  // 0x80 is the leftmost pixel
        }
    }
    return out;
}

ByteBuffer MakeIconDirectory(std::span<const IconDirEntry> entries)
{
    if (entries.empty() || entries.size() > std::numeric_limits<std::uint16_t>::max())
        return {};
    const std::size_t directorySize = kDirHeaderSize + kDirEntrySize * entries.size();
    ByteBuffer out(directorySize, 0);
    WriteLe16(out, kDirReserved, 0);
    WriteLe16(out, kDirType, kTypeIcon);
    WriteLe16(out, kDirCount, std::uint16_t(entries.size()));

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const IconDirEntry& e = entries[i];
        // The offset is compared with the limit before it is subtracted from it, so the unsigned
        // subtraction cannot wrap.
        if (e.size < kMinImageSize || e.size > kMaxImageSize || e.offset < directorySize ||
            e.offset > kMaxFileBytes || e.dataSize > kMaxFileBytes - e.offset)
            return {};
        const std::size_t at = kDirHeaderSize + kDirEntrySize * i;
        // A byte cannot hold 256: the field's 0 stands for it.
        const auto side = std::uint8_t(e.size == 256 ? 0 : e.size);
        out[at + kEntryWidth] = side;
        out[at + kEntryHeight] = side;
        out[at + kEntryColorCount] = 0;  // no palette
        out[at + kEntryReserved] = 0;
        WriteLe16(out, at + kEntryPlanes, kPlanes);
        WriteLe16(out, at + kEntryBitCount, kBitCount);
        WriteLe32(out, at + kEntryBytesInRes, std::uint32_t(e.dataSize));
        WriteLe32(out, at + kEntryImageOffset, std::uint32_t(e.offset));
    }
    return out;
}

ByteBuffer MakeFullIcon(std::span<const RgbaImage> entries)
{
    if (entries.empty())
        return {};
    std::array<bool, kMaxImageSize + 1> seen{};
    std::vector<ByteBuffer> images;
    images.reserve(entries.size());
    for (const RgbaImage& image : entries) {
        // Validity must be tested first, because the size then indexes `seen`, which has 257
        // elements so that 256 fits.
        if (!IsValidRgbaImage(image) || seen[std::size_t(image.size)])
            return {};
        seen[std::size_t(image.size)] = true;
        images.push_back(MakeDibEntry(image));
        if (images.back().empty())
            return {};
    }

    // The data in the directory's order (full_icon.h: stream readers rely on it).
    std::vector<IconDirEntry> directory;
    // Two entries give 6 + 2 * 16 = 38. If the first is 16x16, the second image starts at 38 +
    // 1128 = 1166.
    std::size_t offset = kDirHeaderSize + kDirEntrySize * entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        directory.push_back({entries[i].size, images[i].size(), offset});
        offset += images[i].size();
    }
    ByteBuffer out = MakeIconDirectory(directory);
    if (out.empty())
        return {};
    // By now `offset` is the length of the whole file. The directory is exactly as long as the
    // first image's offset, so plain appending puts each image where its entry says.
    out.reserve(offset);
    for (const ByteBuffer& image : images)
        out.insert(out.end(), image.begin(), image.end());
    return out;
}
