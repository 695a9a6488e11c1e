#pragma once
// The BMP reader.
//
// Qt's BMP reader decodes the whole picture (a 6000 x 6000 picture takes
// 92 MB) before anything can be shrunk, and no library reads BMP rows into a
// caller's buffer one at a time: the rows of an uncompressed BMP already lie
// in the file's bytes, so this reader takes them from there, bottom-up or
// top-down, and adds them to the area average. Run-length pictures (RLE8,
// RLE4) are decoded here too, a row at a time; pixels their codes skip are
// the palette's first colour. Masked 16- and 32-bit pixels have each channel,
// alpha too, stretched from its width to 0..255 (a 5-bit white is 255, a
// 1-bit opaque alpha 255). Other variants go to Qt's reader.
//
// An uncompressed BMP's file holds every pixel's bytes, and run-length data
// must reach its end (end of bitmap, or the last row's end of line) inside
// the file: both are checked before anything is read. Rows no code draws on
// are added to the average together by one call however many. Memory: a row.
#include "picture/picture.h"

#include <QByteArray>
#include <QRgb>

#include <array>
#include <cstdint>
#include <vector>

bool LooksLikeBmp(const QByteArray& bytes);
Picture ReadBmp(const QByteArray& bytes, const DecodeOptions& options);

// The pixels of a device-independent bitmap (DIB), as BMP files and icon
// entries both store them: one decoder for both, so that a pixel reads alike
// whichever file holds it.
namespace dib {
inline constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// The red, green, blue and alpha masks of a 16- or 32-bit DIB whose info
// header (`infoSize` bytes, 40 or more) starts at `info`, with `available`
// bytes there for the masks: the usual ones (5-5-5, or 8-8-8 without alpha)
// unless BITFIELDS (3 masks) or ALPHABITFIELDS (4) give them after a 40-byte
// header or inside a longer one; a V3 or later header carries an alpha mask,
// taken for 32 bits and with BITFIELDS. Null when they do not fit.
const char* ReadMasks(const std::uint8_t* info, std::int64_t available, std::int64_t infoSize, int bitCount,
                      std::uint32_t compression, std::array<std::uint32_t, 4>& masks);

// The bytes of masks stored after a 40-byte info header (none after a longer one).
std::int64_t MasksAfterHeader(std::int64_t infoSize, std::uint32_t compression);

// Rows of 1, 4, 8, 16, 24 or 32 bits a pixel to straight 0xAARRGGBB: palette
// indices through `palette` (an index past it black), masked pixels with each
// channel, alpha too, stretched from its own width to 0..255 (StretchChannel:
// a 5-bit white is 255, a 10-bit one too, a 1-bit opaque alpha 255); alpha
// 255 where there is no alpha mask.
class RowConverter {
public:
    // `palette`: `colours` entries of 4 bytes (blue, green, red, unused).
    RowConverter(int bitCount, const std::array<std::uint32_t, 4>& masks, const std::uint8_t* palette, int colours);
    void convert(const std::uint8_t* row, std::uint32_t width, QRgb* out) const;
    // The palette indices of a row of 1 or 4 bits, a byte each.
    void indices(const std::uint8_t* row, std::uint32_t width, std::uint8_t* out) const;
    bool alpha() const { return alpha_; }
    // The colour of palette index `i` (1, 4 and 8 bits).
    QRgb colour(int i) const { return table_[std::size_t(i)]; }

private:
    QRgb masked(std::uint32_t v) const;
    int bitCount_;
    bool alpha_;
    struct Channel {
        int shift = 0, bits = 0;
    } channels_[4];
    std::vector<QRgb> table_;  // palette, or every 16-bit value
};
}  // namespace dib
