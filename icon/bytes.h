#pragma once
// Byte buffers and the little-endian field access that every icon layout in
// icon/ is written with. Fields are written byte by byte, never by casting a
// struct onto the buffer, so the layout does not depend on the host's byte
// order or on a compiler's padding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using ByteBuffer = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace icon_bytes {
// Copies `src` over `dst` from `offset` on; the caller has sized `dst`.
inline void CopyAt(ByteBuffer& dst, std::size_t offset, ByteView src)
{
    std::copy(src.begin(), src.end(), dst.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Unsigned little-endian value of `width` bytes (1 to 4) at `offset`.
inline std::uint32_t ReadLe(ByteView bytes, std::size_t offset, int width)
{
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= std::uint32_t(bytes[offset + std::size_t(i)]) << (8 * i);
    return value;
}

// Writes the low `width` bytes (1 to 4) of `value` at `offset`, low byte first.
inline void WriteLe(ByteBuffer& bytes, std::size_t offset, std::uint32_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[offset + std::size_t(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void WriteLe16(ByteBuffer& bytes, std::size_t offset, std::uint16_t value) { WriteLe(bytes, offset, value, 2); }
inline void WriteLe32(ByteBuffer& bytes, std::size_t offset, std::uint32_t value) { WriteLe(bytes, offset, value, 4); }
}  // namespace icon_bytes
