#pragma once
// The three icon forms Vantrel writes, and the operations that build them and
// reach single cells. Every icon is a copy of one of three complete .ico files
// embedded from resources/; nothing composes headers at run time.
//
// Layout facts (all offsets 0-based from the start of the file, little-endian):
//  - single 16x16 icon: 894 bytes; single 32x32: 3262 bytes; both: 4150 bytes.
//  - directory entries carry wPlanes 0 and wBitCount 0; the depth (24 bits) is
//    only in each BITMAPINFOHEADER, whose biHeight is twice the image height.
//  - pixels are 3 bytes blue, green, red; rows are stored bottom row first.
//  - the AND mask has 4-byte rows for both sizes (a 16x16 row uses only its
//    first 2 bytes), bottom row first, bit 0x80 of a byte is its leftmost pixel,
//    and a set bit means transparent.
#include "icon/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// 0x00BBGGRR, red in the low byte.
using Colour = std::uint32_t;

// The three forms: one 16x16 image, one 32x32 image, or both in one file.
enum class IconSize { Single16, Single32, Both };

namespace icon_layout {
inline constexpr std::size_t kTemplate16Size = 894;
inline constexpr std::size_t kTemplate32Size = 3262;
inline constexpr std::size_t kTemplateBothSize = 4150;
inline constexpr std::size_t kIconTemplateSize = kTemplate16Size + kTemplate32Size + kTemplateBothSize;

inline constexpr std::size_t kPixels16Size = 768;   // 16 rows of 48 bytes
inline constexpr std::size_t kPixels32Size = 3072;  // 32 rows of 96 bytes
inline constexpr std::size_t kImageData16Size = 872;   // header + pixels + mask
inline constexpr std::size_t kImageData32Size = 3240;

// Single-image forms.
inline constexpr std::size_t kSingleImageDataOffset = 22;  // BITMAPINFOHEADER
inline constexpr std::size_t kSinglePixelOffset = 62;      // pixel array
// Two-image form.
inline constexpr std::size_t kBothDirectorySize = 38;
inline constexpr std::size_t kBothImage16Offset = 38;
inline constexpr std::size_t kBothImage32Offset = 910;
inline constexpr std::size_t kBothPixels16Offset = 78;
inline constexpr std::size_t kBothPixels32Offset = 950;

inline constexpr std::size_t kMaskRowBytes = 4;

// Size in bytes of the pixel array / single icon of an N x N image (N = 16 or 32), 0 otherwise.
std::size_t PixelArraySize(int n);
std::size_t SingleIconSize(int n);
}  // namespace icon_layout

// The 8306 embedded bytes: Template16, Template32 and TemplateBoth back to back.
ByteView IconTemplate();
ByteView Template16();
ByteView Template32();
ByteView TemplateBoth();

// The pixel written into a cell made transparent (black; the mask bit does the rest).
inline constexpr std::array<std::uint8_t, 3> TransparentPixel{0, 0, 0};

// A copy of Template16 / Template32 whose pixel array is `pixels` (3*N*N bytes).
// Empty when N is not 16 or 32 or `pixels` has another length.
ByteBuffer MakeSingleIcon(int n, ByteView pixels);

// A copy of TemplateBoth with both pixel arrays replaced. Empty on wrong lengths.
ByteBuffer MakeBothIcon(ByteView pixels16, ByteView pixels32);

// `both` with the image data (bytes 22 to the end) of the two single-image icons
// copied over its two images; its directory stays. Empty on wrong lengths.
ByteBuffer SpliceIntoBothIcon(ByteView both, ByteView icon16, ByteView icon32);

// The single-image icon of size N held in `icon`: a copy of `icon` when it is
// a single N x N icon, or, from a two-image icon, Template16 / Template32's
// directory followed by that image's data. Empty for any other length or size.
ByteBuffer SingleIconFrom(ByteView icon, int n);

// Offset of the blue, green, red bytes of cell (x, y), y counted from the top,
// in a single-image icon of size N. nullopt for a size or cell out of range.
std::optional<std::size_t> PixelOffset(int n, int x, int y);

struct MaskPosition {
    std::size_t byteOffset;
    std::uint8_t bit;
    bool operator==(const MaskPosition&) const = default;
};
// The mask byte that holds cell (x, y) and the bit of the cell within it.
std::optional<MaskPosition> MaskBit(int n, int x, int y);

// Blue, green, red of a Colour, in that order.
std::array<std::uint8_t, 3> PixelBytes(Colour colour);

// Sets (transparent) or clears (opaque) the mask bit of cell (x, y) in a single
// icon of size N. The cell's mask row is read as one little-endian value of 2
// bytes (16x16) or 4 bytes (32x32), the cell's weight changed, and the value
// written back in the same width, so the spare 2 bytes of a 16x16 row are never
// touched. Returns false (and changes nothing) when the icon or cell is out of range.
bool SetMaskBit(ByteBuffer& icon, int n, int x, int y, bool transparent);

// Whether the mask bit of cell (x, y) in a single icon of size N is set
// (transparent); nullopt when the icon or cell is out of range.
std::optional<bool> MaskBitIsSet(ByteView icon, int n, int x, int y);

// Writes `bytes` (blue, green, red) at cell (x, y). False when out of range.
bool SetPixelBytes(ByteBuffer& icon, int n, int x, int y, const std::array<std::uint8_t, 3>& bytes);
