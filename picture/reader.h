#pragma once
// What every reader shares: little-endian and big-endian fields, the sink its
// rows go to, and the one fallback to Qt's readers.
//
// A reader owns its format: it recognises the header, refuses what no honest
// file of its format is (more scans, tags or chunks than any writer makes,
// data shared between strips or tags, sizes beyond the format's or the
// program's limit), decodes a row at a time into a PictureSink and turns the
// result upright. What a file costs beyond that is bounded by the kernel: a
// decode runs in a process of its own under a memory and a time limit, so a
// picture is never refused for how many pixels its bytes seem to hold.
#include "picture/area_average.h"
#include "picture/large_buffer.h"
#include "picture/picture.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bytes {
using Ptr = const std::uint8_t*;
inline std::uint16_t Le16(Ptr p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t Le32(Ptr p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint16_t Be16(Ptr p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t Be32(Ptr p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
inline Ptr Of(const QByteArray& b) { return reinterpret_cast<Ptr>(b.constData()); }
}  // namespace bytes

// A channel of `bits` bits (1 to 32) stretched to 0..255: v * 255 / (2^bits - 1),
// rounded, so that a channel's largest value is 255 (full white, opaque) and
// 0 stays 0 whatever its width. BMP and icon masks of any width go through it.
inline std::uint32_t StretchChannel(std::uint32_t v, int bits)
{
    if (bits <= 0)
        return 0;
    if (bits == 8)
        return v & 0xFF;
    const std::uint64_t max = bits >= 32 ? 0xFFFFFFFFull : (std::uint64_t(1) << bits) - 1;
    return std::uint32_t((std::min<std::uint64_t>(v, max) * 255 + max / 2) / max);
}

// Samples of `bits` bits (1 to 16) stretched to 16 as StretchChannel does
// to 8: v * 65535 / (2^bits - 1), rounded, by a table of every value (a
// reader whose library hands out 10-bit samples in two bytes stretches its
// rows in place with it).
std::vector<std::uint16_t> StretchTable16(int bits);

// Why a picture is refused, in the words the window and the command line
// show after "无法读取：": a few, in Chinese, of the kind the failure says.
namespace why {
inline constexpr char kNotAPicture[] = "不是图像";
inline constexpr char kDamaged[] = "图像数据已损坏";
inline constexpr char kIncomplete[] = "图像数据不完整";
inline constexpr char kNoMemory[] = "所需内存超过上限";
inline constexpr char kCancelled[] = "已取消";
// Beyond the program's own limit on a side, whatever the format allows.
inline constexpr char kTooLarge[] = "超出上限：图像边长超过 65535 像素";
}  // namespace why

// A picture refused: `why`; damaged unless said otherwise.
Picture Refused(const QString& why, DecodeFailure failure = DecodeFailure::Damaged);
inline Picture Refused(const char* why, DecodeFailure failure = DecodeFailure::Damaged)
{
    return Refused(QString::fromUtf8(why), failure);
}
// Built as no honest file of its format is: "超出格式的上限：" and `what`.
Picture BeyondFormat(const char* what);
// Beyond the program's own limit on a side (why::kTooLarge).
Picture TooLarge();
// Memory that could not be had (under the decoding process's limit).
Picture OutOfMemory();

// Where a reader's rows go: the area average, set up for the picture's
// image (ReducedDecodeSize) and every icon size the decode asks for, and the
// Picture it makes.
class PictureSink {
public:
    explicit PictureSink(const DecodeOptions& options)
        : control_(options.control ? *options.control : own_),
          sides_(options.sides),
          keepAspect_(options.keepAspect),
          preview_(options.preview)
    {
    }
    PictureSink(const PictureSink&) = delete;
    PictureSink& operator=(const PictureSink&) = delete;

    // For a picture of `stored` size (before any orientation), whose rows
    // will be at most `rowBytes` long. False when it cannot be allocated.
    bool start(QSize stored, bool alpha, std::size_t rowBytes);
    // After start(), before any row: the picture will come a column at a
    // time instead (columns from the left, each from the top, handed to the
    // average as rows), so the average starts again for the picture mirrored
    // on its diagonal, and finish() turns its results back. A tiled TIFF
    // whose tiles are tall and narrow is read so, holding one column of
    // tiles. `rowBytes` and false as for start().
    bool byColumns(std::size_t rowBytes);
    AreaAverage& average() { return average_; }
    // Why start() failed: cancelled, or out of memory.
    Picture notStarted() const;
    // The decode's control: 取消 and progress.
    DecodeControl& control() { return control_; }
    // Cancelled: the reader stops and returns finish() or Stopped().
    bool stopped() const { return control_.stopped(); }
    // The picture, turned upright by `orientation` (EXIF and TIFF tag 0x0112:
    // 1 upright, 2 mirrored, 3 turned half, 4 flipped, 5 to 8 the same with
    // a quarter turn). Refused when a row is missing, or as Stopped(). Waits
    // first for the rows still being summed.
    Picture finish(int orientation = 1);

    // Adds a picture decoded whole, starting the sink first.
    Picture addWhole(const QImage& image, int orientation = 1);

private:
    DecodeControl own_;  // for a decode given no control
    DecodeControl& control_;
    AreaAverage average_;
    bool begin(std::size_t rowBytes);

    const QList<int> sides_;  // the icon sides averaged to exactly (DecodeOptions)
    const bool keepAspect_;
    const bool preview_;  // `image` is wanted as the picture or its preview
    QSize stored_;
    bool alpha_ = false;
    bool columns_ = false;  // byColumns()
    bool image_ = false;    // the grid's own result is `image`
    bool previewMade_ = true;  // `image` is the picture or its preview, not an average
};

// The threads a codec that decodes on threads of its own (dav1d, libheif's
// tiles, libjxl) is given: one a core, up to sixteen.
int DecoderThreads();

// Why a cancelled decode stopped.
Picture Cancelled();
// A decode that stopped: cancelled. Null when `control` has not stopped.
Picture Stopped(const DecodeControl& control);

// The fallback for the variants a reader cannot take itself: Qt's reader for
// `format` decodes the picture whole (its size read first), then it goes to
// the sink like any other.
Picture ReadWithQt(const QByteArray& bytes, const QByteArray& format, const DecodeOptions& options);

// The upright picture for an orientation (above). Averaging commutes with
// mirroring and turning, so the readers average the rows as stored and turn
// only the small results.
QImage Upright(const QImage& image, int orientation);
