#pragma once
// Memory the program fills itself before reading it (a tiled TIFF's band of
// tiles or its open grid rows, an interlaced PNG's rows): not cleared first,
// and on Linux asked for in huge pages where it is large. Faulting, and
// giving back, hundreds of megabytes in 4 KiB pages took as long as decoding
// them (an 8192 x 4096 page in 16 x 4096 tiles), and freeing 2 GiB of them
// after 取消 a tenth of a second.
#include <cstddef>
#include <cstdint>

class LargeBuffer {
public:
    explicit LargeBuffer(std::size_t bytes);
    ~LargeBuffer();
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;
    std::uint8_t* data() const { return data_; }

private:
    std::uint8_t* data_ = nullptr;
};
