#include "ui/decode/pcx_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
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

std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// The run-length decoder: a stream of bytes over [data, end). Runs may cross
// plane and scan-line boundaries (many writers let them), so the state is
// kept between calls.
class RleStream {
public:
    RleStream(const std::uint8_t* data, const std::uint8_t* end, bool encoded)
        : p_(data), end_(end), encoded_(encoded) {}

    // Fills `out` with `count` decoded bytes; false if the data ends first.
    bool read(std::uint8_t* out, qsizetype count)
    {
        qsizetype done = 0;
        while (done < count) {
            if (runLeft_ > 0) {
                const qsizetype n = std::min<qsizetype>(runLeft_, count - done);
                std::fill(out + done, out + done + n, runValue_);
                runLeft_ -= int(n);
                done += n;
                continue;
            }
            if (p_ >= end_)
                return false;
            const std::uint8_t b = *p_++;
            if (encoded_ && (b & kRunFlag) == kRunFlag) {
                if (p_ >= end_)
                    return false;
                runLeft_ = b & kMaxRun;
                runValue_ = *p_++;
            } else {
                out[done++] = b;
            }
        }
        return true;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool encoded_;
    int runLeft_ = 0;
    std::uint8_t runValue_ = 0;
};

QImage Fail(QString* error, const char* why)
{
    if (error)
        *error = QString::fromLatin1(why);
    return {};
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

QImage ReadPcx(const QByteArray& bytes, qint64 maxPixels, QString* error)
{
    if (!LooksLikePcx(bytes))
        return Fail(error, "not a PCX picture");
    if (bytes.size() < kHeaderSize)
        return Fail(error, "truncated PCX header");
    const auto* file = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const qsizetype fileSize = bytes.size();

    const int version = file[kVersion];
    const bool encoded = file[kEncoding] == 1;
    const int bpp = file[kBitsPerPixel];
    const int planes = file[kPlanes];
    const int xMin = Le16(file + kXMin), yMin = Le16(file + kYMin);
    const int xMax = Le16(file + kXMax), yMax = Le16(file + kYMax);
    const qsizetype bytesPerLine = Le16(file + kBytesPerLine);
    if (xMax < xMin || yMax < yMin)
        return Fail(error, "bad PCX dimensions");
    const int width = xMax - xMin + 1;
    const int height = yMax - yMin + 1;
    if (qint64(width) * height > maxPixels)
        return Fail(error, "picture too large");

    enum class Kind { Indexed, Planar, Rgb, Rgba } kind;
    if (planes == 1)
        kind = Kind::Indexed;
    else if (bpp == 1 && planes >= 2 && planes <= 4)
        kind = Kind::Planar;
    else if (bpp == 8 && planes == 3)
        kind = Kind::Rgb;
    else if (bpp == 8 && planes == 4)
        kind = Kind::Rgba;
    else
        return Fail(error, "unsupported PCX depth");

    // Each plane's line must hold the picture's width.
    if (bytesPerLine == 0 || bytesPerLine * 8 < qsizetype(width) * bpp)
        return Fail(error, "bad PCX line length");

    // The pixel data, and for 8-bit single-plane pictures the palette at the end.
    const std::uint8_t* data = file + kHeaderSize;
    const std::uint8_t* dataEnd = file + fileSize;
    std::array<QRgb, 256> palette{};
    if (kind == Kind::Indexed && bpp == 8) {
        const bool hasEndPalette = fileSize >= kHeaderSize + kEndPaletteSize &&
                                   file[fileSize - kEndPaletteSize] == kEndPaletteMarker;
        if (hasEndPalette) {
            const std::uint8_t* pal = file + fileSize - kEndPaletteSize + 1;
            for (int i = 0; i < 256; ++i)
                palette[i] = qRgb(pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]);
            dataEnd = file + fileSize - kEndPaletteSize;
        } else {
            // Without the palette an 8-bit picture is taken as grey levels.
            for (int i = 0; i < 256; ++i)
                palette[i] = qRgb(i, i, i);
        }
    } else if (kind == Kind::Indexed || kind == Kind::Planar) {
        if (version == 3) {
            std::copy(kEgaPalette.begin(), kEgaPalette.end(), palette.begin());
        } else {
            const std::uint8_t* pal = file + kHeaderPalette;
            for (int i = 0; i < 16; ++i)
                palette[i] = qRgb(pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]);
        }
        // A two-colour picture whose header palette does not tell its two
        // colours apart is black and white.
        if (bpp * planes == 1 && palette[0] == palette[1]) {
            palette[0] = qRgb(0, 0, 0);
            palette[1] = qRgb(255, 255, 255);
        }
    }

    // Refuse data too short for the picture before allocating it: a run of
    // two bytes gives at most 63 bytes, unencoded data one.
    const qint64 lineBytes = qint64(bytesPerLine) * planes;
    const qint64 needed = lineBytes * height;
    const qint64 available = dataEnd - data;
    if ((encoded && available * kMaxRun / 2 < needed) || (!encoded && available < needed))
        return Fail(error, "truncated PCX data");

    QImage image(width, height, kind == Kind::Rgba ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return Fail(error, "out of memory");
    std::vector<std::uint8_t> line(static_cast<std::size_t>(lineBytes));
    RleStream stream(data, dataEnd, encoded);
    for (int y = 0; y < height; ++y) {
        if (!stream.read(line.data(), lineBytes))
            return Fail(error, "truncated PCX data");
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        const std::uint8_t* l = line.data();
        switch (kind) {
        case Kind::Indexed: {
            const int perByte = 8 / bpp;
            const int mask = (1 << bpp) - 1;
            for (int x = 0; x < width; ++x) {
                const int shift = (perByte - 1 - x % perByte) * bpp;
                out[x] = palette[(l[x / perByte] >> shift) & mask];
            }
            break;
        }
        case Kind::Planar:
            for (int x = 0; x < width; ++x) {
                int index = 0;
                for (int p = 0; p < planes; ++p)
                    index |= ((l[p * bytesPerLine + x / 8] >> (7 - x % 8)) & 1) << p;
                out[x] = palette[index];
            }
            break;
        case Kind::Rgb:
        case Kind::Rgba: {
            const std::uint8_t* r = l;
            const std::uint8_t* g = l + bytesPerLine;
            const std::uint8_t* b = l + 2 * bytesPerLine;
            if (kind == Kind::Rgb) {
                for (int x = 0; x < width; ++x)
                    out[x] = qRgb(r[x], g[x], b[x]);
            } else {
                const std::uint8_t* a = l + 3 * bytesPerLine;
                for (int x = 0; x < width; ++x)
                    out[x] = qRgba(r[x], g[x], b[x], a[x]);
            }
            break;
        }
        }
    }
    if (kind == Kind::Rgba)
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    return image;
}
