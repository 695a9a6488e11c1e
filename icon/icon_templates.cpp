/*
 * Builds icons by copying a complete embedded .ico and overwriting byte ranges at fixed offsets,
 * so headers and directories always come from the template. The builders check every input length
 * first and return an empty buffer on a mismatch. The cell functions work on single-image icons
 * only: an offset is computed from size and cell alone, then the buffer's length is checked
 * against that size before a byte is read or written. To edit a cell of a two-image icon, extract
 * the image with SingleIconFrom, change it, and put it back with SpliceIntoBothIcon.
 */
#include "icon/icon_templates.h"

#include <algorithm>
#include <cstdlib>

namespace icon_data {
extern const std::uint8_t kIconTemplateData[];
extern const std::size_t kIconTemplateDataSize;
}  // namespace icon_data

using namespace icon_layout;
using icon_bytes::CopyAt;

std::size_t icon_layout::PixelArraySize(int n)
{
    return n == 16 ? kPixels16Size : n == 32 ? kPixels32Size : 0;
}

std::size_t icon_layout::SingleIconSize(int n)
{
    return n == 16 ? kTemplate16Size : n == 32 ? kTemplate32Size : 0;
}

// The length check runs once, on the first call; the views returned point into the embedded array
// and own nothing.
ByteView IconTemplate()
{
    // The build embeds exactly three files; a template of another size would
    // shift every offset, so refuse to run with it rather than write bad icons.
    static const ByteView all = [] {
        if (icon_data::kIconTemplateDataSize != kIconTemplateSize)
            std::abort();
        return ByteView(icon_data::kIconTemplateData, kIconTemplateSize);
    }();
    return all;
}

ByteView Template16() { return IconTemplate().subspan(0, kTemplate16Size); }
ByteView Template32() { return IconTemplate().subspan(kTemplate16Size, kTemplate32Size); }
ByteView TemplateBoth() { return IconTemplate().subspan(kTemplate16Size + kTemplate32Size, kTemplateBothSize); }

namespace {
bool CellInRange(int n, int x, int y)
{
    return (n == 16 || n == 32) && x >= 0 && y >= 0 && x < n && y < n;
}
}  // namespace

ByteBuffer MakeSingleIcon(int n, ByteView pixels)
{
    const std::size_t want = PixelArraySize(n);
    // The zero test matters: with an unsupported n, an empty `pixels` would otherwise match the
    // wanted size of 0 and yield a blank 32x32 template.
    if (want == 0 || pixels.size() != want)
        return {};
    const ByteView tpl = n == 16 ? Template16() : Template32();
    ByteBuffer icon(tpl.begin(), tpl.end());
    CopyAt(icon, kSinglePixelOffset, pixels);
    return icon;
}

ByteBuffer MakeBothIcon(ByteView pixels16, ByteView pixels32)
{
    if (pixels16.size() != kPixels16Size || pixels32.size() != kPixels32Size)
        return {};
    const ByteView tpl = TemplateBoth();
    ByteBuffer icon(tpl.begin(), tpl.end());
    CopyAt(icon, kBothPixels16Offset, pixels16);
    CopyAt(icon, kBothPixels32Offset, pixels32);
    return icon;
}

ByteBuffer SpliceIntoBothIcon(ByteView both, ByteView icon16, ByteView icon32)
{
    if (both.size() != kTemplateBothSize || icon16.size() != kTemplate16Size || icon32.size() != kTemplate32Size)
        return {};
    ByteBuffer out(both.begin(), both.end());
    // The tail from byte 22 is header, pixels and mask: 894 - 22 = 872 bytes fill 38 to 909, and
    // the 32x32 image's 3240 bytes fill 910 to 4149.
    CopyAt(out, kBothImage16Offset, icon16.subspan(kSingleImageDataOffset));
    CopyAt(out, kBothImage32Offset, icon32.subspan(kSingleImageDataOffset));
    return out;
}

ByteBuffer SingleIconFrom(ByteView icon, int n)
{
    const std::size_t single = SingleIconSize(n);
    // Must come before the subtraction below, where a size of 0 would wrap around.
    if (single == 0)
        return {};
    if (icon.size() == single)
        return ByteBuffer(icon.begin(), icon.end());
    if (icon.size() != kTemplateBothSize)
        return {};
    // The image data of the two forms are laid out alike; only the directory differs.
    const ByteView tpl = n == 16 ? Template16() : Template32();
    ByteBuffer out(tpl.begin(), tpl.end());
    const std::size_t image = n == 16 ? kBothImage16Offset : kBothImage32Offset;
    CopyAt(out, kSingleImageDataOffset, icon.subspan(image, single - kSingleImageDataOffset));
    return out;
}

std::optional<std::size_t> PixelOffset(int n, int x, int y)
{
    if (!CellInRange(n, x, y))
        return std::nullopt;
    // Rows are stored bottom row first.
    return kSinglePixelOffset + std::size_t(3 * n * (n - 1 - y) + 3 * x);
}

std::optional<MaskPosition> MaskBit(int n, int x, int y)
{
    if (!CellInRange(n, x, y))
        return std::nullopt;
    const std::size_t maskStart = kSinglePixelOffset + PixelArraySize(n);
    // For n = 16 the mask starts at 62 + 768 = 830, so cell (10, 15) is in byte 831, bit 0x20.
    const std::size_t offset = maskStart + kMaskRowBytes * std::size_t(n - 1 - y) + std::size_t(x / 8);
    return MaskPosition{offset, static_cast<std::uint8_t>(0x80u >> (x % 8))};
}

std::array<std::uint8_t, 3> PixelBytes(Colour colour)
{
    return {static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 8),
            static_cast<std::uint8_t>(colour)};
}

bool SetMaskBit(ByteBuffer& icon, int n, int x, int y, bool transparent)
{
    const auto pos = MaskBit(n, x, y);
    if (!pos || icon.size() != SingleIconSize(n))
        return false;
    // The row is one little-endian value as wide as the image needs (2 or 4
    // bytes); the cell's weight in it is its bit in byte x/8.
    const std::size_t rowStart = pos->byteOffset - std::size_t(x / 8);
    const int width = n / 8;
    std::uint32_t row = icon_bytes::ReadLe(icon, rowStart, width);
    // Cell x = 10 has bit 0x20 in the row's second byte, so its weight is 0x2000.
    const std::uint32_t weight = std::uint32_t(pos->bit) << (8 * (x / 8));
    row = transparent ? (row | weight) : (row & ~weight);
    icon_bytes::WriteLe(icon, rowStart, row, width);
    return true;
}

// Test has_value() apart from the value: an optional holding false, an opaque cell, still converts
// to true.
std::optional<bool> MaskBitIsSet(ByteView icon, int n, int x, int y)
{
    const auto pos = MaskBit(n, x, y);
    if (!pos || icon.size() != SingleIconSize(n))
        return std::nullopt;
    return (icon[pos->byteOffset] & pos->bit) != 0;
}

// The mask bit stays as it was, so changing a cell between transparent and opaque also takes
// SetMaskBit.
bool SetPixelBytes(ByteBuffer& icon, int n, int x, int y, const std::array<std::uint8_t, 3>& bytes)
{
    const auto offset = PixelOffset(n, x, y);
    if (!offset || icon.size() != SingleIconSize(n))
        return false;
    std::copy(bytes.begin(), bytes.end(), icon.begin() + static_cast<std::ptrdiff_t>(*offset));
    return true;
}
