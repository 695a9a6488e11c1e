#pragma once
// The full icon set: one .ico holding 32-bit images with alpha, from 1x1 to
// 256x256, as today's Windows shows them (16, 24, 32, 48, 64, 128 and 256 in
// the usual set). Unlike the classic forms of icon_templates.h, these headers
// are composed at run time, because the set of sizes is the caller's choice.
//
// Layout facts (offsets 0-based, multi-byte fields little-endian):
//  - the file is a 6-byte ICONDIR, one 16-byte ICONDIRENTRY per image in the
//    caller's order, then the images' data back to back in that same order.
//    Readers that read the file as a stream depend on that order: icoutils'
//    icotool takes the images in the order of their data and, when asked for
//    one image (-i, -w), loses its place after any image it skips whose data
//    do not follow one another.
//  - every image is a 32-bit DIB, 256x256 too: a 40-byte BITMAPINFOHEADER
//    whose biHeight is twice the image height (the pixels and the AND mask
//    counted together), the pixel rows bottom row first, 4 bytes a pixel in
//    the order blue, green, red, alpha (straight, not premultiplied), then the
//    AND mask rows, bottom row first, each padded to a multiple of 4 bytes,
//    bit 0x80 of a byte its leftmost pixel, a set bit meaning transparent.
//    The 256x256 image is not stored as PNG (as Windows also allows), because
//    no order of a PNG's data suits both stream readers: GdkPixbuf 2.42's ico
//    loader, which cannot decode PNG images, tries the widest image first and,
//    when the PNG's data come after the DIB it then settles on, has read past
//    that DIB and fills it with the PNG's bytes; and icotool loses its place
//    after a PNG it skips unless the PNG's data come last. As a DIB it costs
//    270 376 bytes.
//  - a 256x256 image's directory entry says 0 for width and height, since the
//    byte fields cannot hold 256.
//  - the mask bit is set where alpha is below 128, so a reader that ignores
//    alpha shows each cell as covered or not; a pixel of alpha 0 is written
//    as colour 0,0,0, so that the mask's "AND, then XOR the colour" leaves the
//    background untouched there.
#include "icon/bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A square picture: size x size pixels, rows top to bottom, 4 bytes a pixel,
// red, green, blue, alpha, colour not premultiplied by alpha.
struct RgbaImage {
    int size = 0;
    std::vector<std::uint8_t> rgba;
};

namespace full_icon_layout {
inline constexpr int kMinImageSize = 1;
inline constexpr int kMaxImageSize = 256;
inline constexpr int kAlphaOpaqueFrom = 128;  // alpha below this sets the mask bit

// ICONDIR.
inline constexpr std::size_t kDirReserved = 0;  // 2 bytes, 0
inline constexpr std::size_t kDirType = 2;      // 2 bytes, 1 = icon
inline constexpr std::size_t kDirCount = 4;     // 2 bytes, number of entries
inline constexpr std::size_t kDirHeaderSize = 6;
inline constexpr std::uint16_t kTypeIcon = 1;

// ICONDIRENTRY, at kDirHeaderSize + 16 * index.
inline constexpr std::size_t kEntryWidth = 0;        // 1 byte, 0 means 256
inline constexpr std::size_t kEntryHeight = 1;       // 1 byte, 0 means 256
inline constexpr std::size_t kEntryColorCount = 2;   // 1 byte, 0: no palette
inline constexpr std::size_t kEntryReserved = 3;     // 1 byte, 0
inline constexpr std::size_t kEntryPlanes = 4;       // 2 bytes, 1
inline constexpr std::size_t kEntryBitCount = 6;     // 2 bytes, 32
inline constexpr std::size_t kEntryBytesInRes = 8;   // 4 bytes, size of the image data
inline constexpr std::size_t kEntryImageOffset = 12; // 4 bytes, from the start of the file
inline constexpr std::size_t kDirEntrySize = 16;

// BITMAPINFOHEADER at the start of a DIB image.
inline constexpr std::size_t kBiSize = 0;           // 4 bytes, 40
inline constexpr std::size_t kBiWidth = 4;          // 4 bytes, n
inline constexpr std::size_t kBiHeight = 8;         // 4 bytes, 2n: pixels and mask
inline constexpr std::size_t kBiPlanes = 12;        // 2 bytes, 1
inline constexpr std::size_t kBiBitCount = 14;      // 2 bytes, 32
inline constexpr std::size_t kBiCompression = 16;   // 4 bytes, 0 = BI_RGB
inline constexpr std::size_t kBiSizeImage = 20;     // 4 bytes, pixel bytes + mask bytes
// 24..39: biXPelsPerMeter, biYPelsPerMeter, biClrUsed, biClrImportant, all 0.
inline constexpr std::size_t kInfoHeaderSize = 40;

inline constexpr std::uint16_t kPlanes = 1;
inline constexpr std::uint16_t kBitCount = 32;
inline constexpr std::size_t kBytesPerPixel = 4;

// Bytes of one AND-mask row of an n-pixel-wide image: n bits rounded up to 32.
constexpr std::size_t MaskRowBytes(int n) { return (std::size_t(n) + 31) / 32 * 4; }
// Bytes of the 32-bit DIB image data of an n x n image: header, pixels, mask.
constexpr std::size_t DibEntrySize(int n)
{
    return kInfoHeaderSize + kBytesPerPixel * std::size_t(n) * std::size_t(n) + MaskRowBytes(n) * std::size_t(n);
}
}  // namespace full_icon_layout

// Whether `image` is square, 1 to 256 pixels a side, with 4 * size * size bytes.
bool IsValidRgbaImage(const RgbaImage& image);

// The DIB image data of `image`: BITMAPINFOHEADER, BGRA pixels bottom-up,
// AND mask. Empty when invalid.
ByteBuffer MakeDibEntry(const RgbaImage& image);

// What the directory says of one image.
struct IconDirEntry {
    int size = 0;              // 1 to 256
    std::size_t dataSize = 0;  // bytes of the image data
    std::size_t offset = 0;    // of the image data, from the start of the file
};

// ICONDIR and the entries, in the given order. Empty when there are no
// entries, more than 65535, a size out of range, an image that starts inside
// the directory, or one that ends past what 32-bit offsets reach.
ByteBuffer MakeIconDirectory(std::span<const IconDirEntry> entries);

// The whole .ico: the directory in the given order, then the images' data
// (32-bit DIBs) in the same order. Empty when `entries` is empty, an image is
// invalid, or two images have the same size.
ByteBuffer MakeFullIcon(std::span<const RgbaImage> entries);
