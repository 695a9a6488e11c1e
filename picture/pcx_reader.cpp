#include "picture/pcx_reader.h"

#include "picture/reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// PCX header: 128 bytes, little-endian.
constexpr qsizetype kHeaderSize = 128;
constexpr int kManufacturer = 0;   // 0x0A
constexpr int kVersion = 1;        // 0, 2, 3, 4 or 5
constexpr int kEncoding = 2;       // 0 none, 1 run-length
constexpr int kBitsPerPixel = 3;   // bits per pixel in each plane
constexpr int kXMin = 4, kYMin = 6, kXMax = 8, kYMax = 10;
constexpr int kHeaderPalette = 16; // 16 x (R, G, B)
constexpr int kPlanes = 65;
constexpr int kBytesPerLine = 66;  // per plane
// The 256-colour palette of 8-bit pictures: the marker 0x0C and 768 bytes at
// the very end of the file.
constexpr qsizetype kEndPaletteSize = 769;
constexpr std::uint8_t kEndPaletteMarker = 0x0C;
// A run-length byte has its two top bits set; the low six bits are the count.
constexpr std::uint8_t kRunFlag = 0xC0;
constexpr int kMaxRun = 63;

// The palette that version 3 files (written "without palette") mean: the
// standard 16 EGA colours.
constexpr std::array<QRgb, 16> kEgaPalette = {
    0xFF000000, 0xFF0000AA, 0xFF00AA00, 0xFF00AAAA, 0xFFAA0000, 0xFFAA00AA, 0xFFAA5500, 0xFFAAAAAA,
    0xFF555555, 0xFF5555FF, 0xFF55FF55, 0xFF55FFFF, 0xFFFF5555, 0xFFFF55FF, 0xFFFFFF55, 0xFFFFFFFF};

using bytes::Le16;

// The run-length decoder: a stream of bytes over [data, end). Runs may cross
// plane and scan-line boundaries (many writers let them), so the state is
// kept between calls.
class RleStream {
public:
    RleStream(const std::uint8_t* data, const std::uint8_t* end, bool encoded)
        : p_(data), end_(end), encoded_(encoded) {}

    // Fills `out` with `count` decoded bytes; false if the data ends first.
    // (The position is kept in a local while decoding: written through
    // `out`, the member would be stored back at every byte.)
    bool read(std::uint8_t* out, qsizetype count)
    {
        qsizetype done = std::min<qsizetype>(runLeft_, count);  // a run left over from the row before
        std::fill(out, out + done, runValue_);
        runLeft_ -= int(done);
        if (!encoded_) {
            if (end_ - p_ < count - done)
                return false;
            std::memcpy(out + done, p_, std::size_t(count - done));
            p_ += count - done;
            return true;
        }
        const std::uint8_t* p = p_;
        bool complete = true;
        while (done < count) {
            if (p >= end_) {
                complete = false;
                break;
            }
            const std::uint8_t b = *p++;
            if ((b & kRunFlag) != kRunFlag) {
                out[done++] = b;
                continue;
            }
            if (p >= end_) {
                complete = false;
                break;
            }
            const int run = b & kMaxRun;
            runValue_ = *p++;
            const qsizetype n = std::min<qsizetype>(run, count - done);
            for (qsizetype i = 0; i < n; ++i)
                out[done + i] = runValue_;
            done += n;
            runLeft_ = run - int(n);
        }
        p_ = p;
        return complete;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool encoded_;
    int runLeft_ = 0;
    std::uint8_t runValue_ = 0;
};

// The picture's rows, one at a time, from the bytes in memory. No library
// reads PCX (see the header), so the whole reader is written here.
class PcxRows {
public:
    // Checks the header and the data's length; null error when the rows can
    // be read.
    explicit PcxRows(const QByteArray& bytes);

    const char* error() const { return error_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Four planes: the fourth is alpha (straight).
    bool alpha() const { return kind_ == Kind::Rgba; }
    // Decodes the next row into `out` (width() pixels, straight ARGB);
    // false when the data ends first.
    bool next(QRgb* out);

private:
    enum class Kind { Indexed, Planar, Rgb, Rgba };
    const char* error_ = nullptr;
    int width_ = 0, height_ = 0, bpp_ = 0, planes_ = 0;
    qsizetype bytesPerLine_ = 0;
    Kind kind_ = Kind::Indexed;
    std::array<QRgb, 256> palette_{};
    std::vector<std::uint8_t> line_;
    std::optional<RleStream> stream_;
};

PcxRows::PcxRows(const QByteArray& bytes)
{
    if (!LooksLikePcx(bytes)) {
        error_ = why::kNotAPicture;
        return;
    }
    if (bytes.size() < kHeaderSize) {
        error_ = why::kIncomplete;
        return;
    }
    const auto* file = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const qsizetype fileSize = bytes.size();

    const int version = file[kVersion];
    const bool encoded = file[kEncoding] == 1;
    bpp_ = file[kBitsPerPixel];
    planes_ = file[kPlanes];
    const int xMin = Le16(file + kXMin), yMin = Le16(file + kYMin);
    const int xMax = Le16(file + kXMax), yMax = Le16(file + kYMax);
    bytesPerLine_ = Le16(file + kBytesPerLine);
    if (xMax < xMin || yMax < yMin) {
        error_ = why::kDamaged;
        return;
    }
    width_ = xMax - xMin + 1;
    height_ = yMax - yMin + 1;

    if (planes_ == 1)
        kind_ = Kind::Indexed;
    else if (bpp_ == 1 && planes_ >= 2 && planes_ <= 4)
        kind_ = Kind::Planar;
    else if (bpp_ == 8 && planes_ == 3)
        kind_ = Kind::Rgb;
    else if (bpp_ == 8 && planes_ == 4)
        kind_ = Kind::Rgba;
    else {
        error_ = "不支持的 PCX 位深度";
        return;
    }

    // Each plane's line must hold the picture's width.
    if (bytesPerLine_ == 0 || bytesPerLine_ * 8 < qsizetype(width_) * bpp_) {
        error_ = why::kDamaged;
        return;
    }

    // The pixel data, and for 8-bit single-plane pictures the palette at the end.
    const std::uint8_t* data = file + kHeaderSize;
    const std::uint8_t* dataEnd = file + fileSize;
    if (kind_ == Kind::Indexed && bpp_ == 8) {
        const bool hasEndPalette = fileSize >= kHeaderSize + kEndPaletteSize &&
                                   file[fileSize - kEndPaletteSize] == kEndPaletteMarker;
        if (hasEndPalette) {
            const std::uint8_t* pal = file + fileSize - kEndPaletteSize + 1;
            for (int i = 0; i < 256; ++i)
                palette_[std::size_t(i)] = qRgb(pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]);
            dataEnd = file + fileSize - kEndPaletteSize;
        } else {
            // Without the palette an 8-bit picture is taken as grey levels.
            for (int i = 0; i < 256; ++i)
                palette_[std::size_t(i)] = qRgb(i, i, i);
        }
    } else if (kind_ == Kind::Indexed || kind_ == Kind::Planar) {
        if (version == 3) {
            std::copy(kEgaPalette.begin(), kEgaPalette.end(), palette_.begin());
        } else {
            const std::uint8_t* pal = file + kHeaderPalette;
            for (int i = 0; i < 16; ++i)
                palette_[std::size_t(i)] = qRgb(pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]);
        }
        // A two-colour picture whose header palette does not tell its two
        // colours apart is black and white.
        if (bpp_ * planes_ == 1 && palette_[0] == palette_[1]) {
            palette_[0] = qRgb(0, 0, 0);
            palette_[1] = qRgb(255, 255, 255);
        }
    }

    // Unencoded data too short for the picture is refused before anything
    // is read; encoded data is found short where it ends.
    const qint64 lineBytes = qint64(bytesPerLine_) * planes_;
    if (!encoded && dataEnd - data < lineBytes * height_) {
        error_ = why::kIncomplete;
        return;
    }
    line_.resize(static_cast<std::size_t>(lineBytes));
    stream_.emplace(data, dataEnd, encoded);
}

bool PcxRows::next(QRgb* out)
{
    if (error_ || !stream_->read(line_.data(), qsizetype(line_.size())))
        return false;
    const std::uint8_t* l = line_.data();
    switch (kind_) {
    case Kind::Indexed: {
        const int perByte = 8 / bpp_;
        const int mask = (1 << bpp_) - 1;
        for (int x = 0; x < width_; ++x) {
            const int shift = (perByte - 1 - x % perByte) * bpp_;
            out[x] = palette_[std::size_t((l[x / perByte] >> shift) & mask)];
        }
        break;
    }
    case Kind::Planar:
        for (int x = 0; x < width_; ++x) {
            int index = 0;
            for (int p = 0; p < planes_; ++p)
                index |= ((l[p * bytesPerLine_ + x / 8] >> (7 - x % 8)) & 1) << p;
            out[x] = palette_[std::size_t(index)];
        }
        break;
    case Kind::Rgb:
    case Kind::Rgba: {
        const std::uint8_t* r = l;
        const std::uint8_t* g = l + bytesPerLine_;
        const std::uint8_t* b = l + 2 * bytesPerLine_;
        if (kind_ == Kind::Rgb) {
            for (int x = 0; x < width_; ++x)
                out[x] = qRgb(r[x], g[x], b[x]);
        } else {
            const std::uint8_t* a = l + 3 * bytesPerLine_;
            for (int x = 0; x < width_; ++x)
                out[x] = qRgba(r[x], g[x], b[x], a[x]);
        }
        break;
    }
    }
    return true;
}

}  // namespace

bool LooksLikePcx(const QByteArray& bytes)
{
    if (bytes.size() < 4)
        return false;
    const auto* h = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const int version = h[kVersion];
    const int bpp = h[kBitsPerPixel];
    return h[kManufacturer] == 0x0A && (version == 0 || (version >= 2 && version <= 5)) &&
           h[kEncoding] <= 1 && (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8);
}

Picture ReadPcx(const QByteArray& bytes, const DecodeOptions& options)
{
    PcxRows rows(bytes);
    if (rows.error())
        return Refused(rows.error(), rows.error() == why::kNotAPicture ? DecodeFailure::NotAPicture : DecodeFailure::Damaged);
    PictureSink sink(options);
    if (!sink.start(QSize(rows.width(), rows.height()), rows.alpha(), std::size_t(rows.width()) * 4))
        return sink.notStarted();
    AreaAverage& average = sink.average();
    for (int y = 0; y < rows.height(); ++y) {
        if (sink.stopped())
            return Stopped(sink.control());
        if (!rows.next(reinterpret_cast<QRgb*>(average.row())))
            return Refused(why::kIncomplete);
        if (rows.alpha())
            average.addRow<pixel::Argb32>();
        else
            average.addRow<pixel::Rgb32>();
    }
    return sink.finish();
}
