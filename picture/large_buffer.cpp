/*
 * Allocates whole 2 MiB blocks on 2 MiB boundaries; data() is null when that fails.
 */
#include "picture/large_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

LargeBuffer::LargeBuffer(std::size_t bytes)
{
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    // Zero bytes still take one block; 3 MiB becomes 4.
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + kHuge - 1) / kHuge * kHuge;
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kHuge, rounded));
#ifdef MADV_HUGEPAGE
    // Only from 8 MiB up; the result is ignored, being advice.
    if (data_ && rounded >= 4 * kHuge)
        madvise(data_, rounded, MADV_HUGEPAGE);
#endif
}

LargeBuffer::~LargeBuffer() { std::free(data_); }
