#include "ui/decode/picture.h"

#include "ui/decode/bmp_reader.h"
#include "ui/decode/gif_reader.h"
#include "ui/decode/icon_reader.h"
#include "ui/decode/jpeg_reader.h"
#include "ui/decode/pcx_reader.h"
#include "ui/decode/png_reader.h"
#include "ui/decode/tiff_reader.h"

#include <QBuffer>
#include <QImageReader>
#include <QtMath>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Qt's own allocation limit (128 MB by default, which already refuses a
// 6000 x 6000 PNG) is raised so that a 16384 x 16384 picture decodes at 8
// bytes a pixel (16 bits per channel). It is only a backstop: every header is
// checked against kMaxPicturePixels before Qt is asked to decode.
constexpr int kAllocationLimitMB = 2048 + 256;
// Elongated pictures decoded at a reduced size give up their aspect ratio
// beyond this side, so that a 60000 x 300 PNG does not keep 51200 x 256.
constexpr int kMaxReducedSide = 4096;

using Bytes = const std::uint8_t*;

std::uint16_t Le16(Bytes p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t Le32(Bytes p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t Be16(Bytes p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t Be32(Bytes p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

bool StartsWith(const QByteArray& bytes, std::initializer_list<int> prefix)
{
    if (bytes.size() < qsizetype(prefix.size()))
        return false;
    qsizetype i = 0;
    for (int b : prefix)
        if (std::uint8_t(bytes[i++]) != b)
            return false;
    return true;
}

// The format, by the first bytes only.
QByteArray Sniff(const QByteArray& b)
{
    if (StartsWith(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}))
        return "png";
    if (StartsWith(b, {0xFF, 0xD8, 0xFF}))
        return "jpeg";
    if (StartsWith(b, {'G', 'I', 'F', '8', '7', 'a'}) || StartsWith(b, {'G', 'I', 'F', '8', '9', 'a'}))
        return "gif";
    if (StartsWith(b, {'B', 'M'}))
        return "bmp";
    if (StartsWith(b, {'I', 'I', 42, 0}) || StartsWith(b, {'M', 'M', 0, 42}) || StartsWith(b, {'I', 'I', 43, 0}) ||
        StartsWith(b, {'M', 'M', 0, 43}))
        return "tiff";
    if (StartsWith(b, {0, 0, 1, 0}))
        return "ico";
    if (StartsWith(b, {0, 0, 2, 0}))
        return "cur";
    if (LooksLikePcx(b))
        return "pcx";
    return {};
}

void EnsureAllocationLimit()
{
    static const bool done = [] {
        QImageReader::setAllocationLimit(kAllocationLimitMB);
        return true;
    }();
    Q_UNUSED(done);
}

bool TooLarge(qint64 width, qint64 height, qint64 maxPixels)
{
    return width > kMaxPictureSide || height > kMaxPictureSide || width * height > maxPixels;
}

// A picture read row by row needs no memory for its pixels; where its bytes
// also bound the work of decoding it (uncompressed, or coded with a known
// largest expansion, every byte of which the file holds), only the side
// limit applies. Otherwise the pixel limit does.
bool TooLarge(qint64 width, qint64 height, qint64 maxPixels, bool streamedAndBoundedByData)
{
    return streamedAndBoundedByData ? width > kMaxPictureSide || height > kMaxPictureSide
                                    : TooLarge(width, height, maxPixels);
}

// Every picture leaves here premultiplied ARGB32 or RGB32.
QImage Normalised(QImage image)
{
    if (image.isNull())
        return image;
    const QImage::Format wanted =
        image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (image.format() != wanted)
        image.convertTo(wanted);
    return image;
}

// What the header of a format says before anything is decoded.
struct Header {
    QString error;     // the picture is refused
    QSize size;        // as stored
    QSize decodeSize;  // a reduced size to ask the reader for; invalid for full size
    bool ownJpegReader = false;  // decodeSize is for ReadJpegReduced, not Qt
    int orientation = 1;         // EXIF orientation of a JPEG, TIFF orientation
    // Where decodeSize is for one of the readers that shrink while they read
    // (PNG, TIFF, BMP, GIF, PCX): that reader, else null.
    QImage (*reducedReader)(const QByteArray&, QSize, QString*, QList<QImage>*) = nullptr;
    // 16-bit BMP: the bits of red, green and blue. Qt widens a 5-bit value v
    // to v * 8 (white reads 248), so the values are stretched afterwards.
    std::array<int, 3> narrowChannels{};
};

Header Refused(const char* why)
{
    Header h;
    h.error = QString::fromLatin1(why);
    return h;
}

using RowReader = QImage (*)(const QByteArray&, QSize, QString*, QList<QImage>*);

// The header of a picture of `size` that `reader` reads row by row when it is
// `streamable` and large enough to be reduced (else it is decoded whole), the
// size limit checked (TooLarge above).
Header ReadRowByRow(QSize size, bool streamable, bool boundedByData, qint64 maxPixels, RowReader reader)
{
    const QSize reduced = ReducedDecodeSize(size);
    const bool streamed = streamable && reduced != size;
    if (TooLarge(size.width(), size.height(), maxPixels, streamed && boundedByData))
        return Refused("picture too large");
    Header h;
    h.size = size;
    if (streamed) {
        h.decodeSize = reduced;
        h.reducedReader = reader;
    }
    return h;
}

// ---- PNG ----------------------------------------------------------------

Header PngHeader(const QByteArray& bytes, bool allowReduced, qint64 maxPixels)
{
    // Signature (8), then the IHDR chunk: length, "IHDR", width, height (big-
    // endian), bit depth, colour type, compression, filter, interlace.
    if (bytes.size() < 8 + 8 + 13)
        return Refused("truncated PNG header");
    const auto* p = reinterpret_cast<Bytes>(bytes.constData());
    if (std::memcmp(p + 12, "IHDR", 4) != 0)
        return Refused("bad PNG header");
    const qint64 width = Be32(p + 16), height = Be32(p + 20);
    const int bitDepth = p[24], colourType = p[25], interlace = p[28];
    if (width == 0 || height == 0)
        return Refused("bad PNG header");
    if (TooLarge(width, height, maxPixels))
        return Refused("picture too large");
    Header h;
    h.size = QSize(int(width), int(height));
    // A picture that is not interlaced can be shrunk row by row while it is
    // decoded: by the reader of png_reader.h where this build has it (any
    // colour type), else by Qt, which does so for 8-bit RGB, RGBA and
    // grey-alpha only (other kinds it would decode whole and scale afterwards,
    // which only costs more).
    const QSize reduced = ReducedDecodeSize(h.size);
    if (!allowReduced || interlace != 0 || reduced == h.size)
        return h;
    if (HaveReducedPngReader()) {
        h.decodeSize = reduced;
        h.reducedReader = &ReadPngReduced;
    } else if (bitDepth == 8 && (colourType == 2 || colourType == 4 || colourType == 6)) {
        h.decodeSize = reduced;
    }
    return h;
}

// ---- JPEG ---------------------------------------------------------------

struct JpegInfo {
    QString error;
    qint64 width = 0, height = 0;
    // Baseline or extended, Huffman-coded, in one scan of every component:
    // decoded a row of blocks at a time. (With several scans libjpeg keeps
    // every DCT coefficient of the picture, as for progressive data.)
    bool singleScanSequential = false;
    int orientation = 1;             // EXIF orientation, 1 (upright) to 8
};

// The Orientation tag (0x0112) of an APP1 Exif segment's first directory:
// "Exif\0\0", then a TIFF header (byte order, 42, offset of IFD0) and IFD0's
// entries of 12 bytes (tag, type, count, value).
int ExifOrientation(Bytes p, qint64 n)
{
    if (n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0)
        return 1;
    p += 6;
    n -= 6;
    const bool little = p[0] == 'I' && p[1] == 'I';
    if (!little && !(p[0] == 'M' && p[1] == 'M'))
        return 1;
    auto u16 = [&](qint64 at) { return little ? Le16(p + at) : Be16(p + at); };
    auto u32 = [&](qint64 at) { return little ? Le32(p + at) : Be32(p + at); };
    const qint64 ifd = u32(4);
    if (ifd < 8 || ifd + 2 > n)
        return 1;
    const int count = u16(ifd);
    for (int i = 0; i < count; ++i) {
        const qint64 at = ifd + 2 + 12 * qint64(i);
        if (at + 12 > n)
            break;
        if (u16(at) == 0x0112 && u16(at + 2) == 3) {  // SHORT
            const int value = u16(at + 8);
            return value >= 1 && value <= 8 ? value : 1;
        }
    }
    return 1;
}

// Walks the JPEG's marker segments and the entropy-coded data of every scan
// up to EOI. The walk finds the frame header and tells a complete file from a
// truncated one (libjpeg would silently fill the missing part with grey).
JpegInfo WalkJpeg(const QByteArray& bytes)
{
    JpegInfo info;
    const auto* p = reinterpret_cast<Bytes>(bytes.constData());
    const qint64 n = bytes.size();
    qint64 at = 2;  // after SOI
    bool haveFrame = false, haveScan = false;
    int frameComponents = 0;
    while (true) {
        // A marker: 0xFF (any number of fill bytes) and a code.
        if (at >= n || p[at] != 0xFF) {
            info.error = at >= n ? QStringLiteral("truncated JPEG data") : QStringLiteral("bad JPEG data");
            return info;
        }
        while (at < n && p[at] == 0xFF)
            ++at;
        if (at >= n) {
            info.error = QStringLiteral("truncated JPEG data");
            return info;
        }
        const int code = p[at++];
        if (code == 0xD9) {  // EOI
            if (!haveFrame || !haveScan)
                info.error = QStringLiteral("JPEG without picture data");
            return info;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7))  // TEM, RSTn: no length
            continue;
        if (code == 0xD8 || code == 0x00) {
            info.error = QStringLiteral("bad JPEG data");
            return info;
        }
        if (at + 2 > n) {
            info.error = QStringLiteral("truncated JPEG data");
            return info;
        }
        const qint64 length = Be16(p + at);
        if (length < 2) {
            info.error = QStringLiteral("bad JPEG data");
            return info;
        }
        if (at + length > n) {
            info.error = QStringLiteral("truncated JPEG data");
            return info;
        }
        const bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (sof && !haveFrame) {
            if (length < 8) {
                info.error = QStringLiteral("bad JPEG header");
                return info;
            }
            info.height = Be16(p + at + 3);
            info.width = Be16(p + at + 5);
            info.singleScanSequential = code == 0xC0 || code == 0xC1;
            frameComponents = p[at + 7];
            haveFrame = true;
        }
        if (code == 0xE1 && info.orientation == 1)
            info.orientation = ExifOrientation(p + at + 2, length - 2);
        at += length;
        if (code == 0xDA) {  // SOS: entropy-coded data up to the next marker
            if (!haveFrame) {
                info.error = QStringLiteral("bad JPEG data");
                return info;
            }
            // Ns, the number of components in this scan, follows the length.
            if (haveScan || length < 3 || p[at - length + 2] != frameComponents)
                info.singleScanSequential = false;
            haveScan = true;
            while (true) {
                const void* ff = std::memchr(p + at, 0xFF, std::size_t(n - at));
                if (!ff) {
                    info.error = QStringLiteral("truncated JPEG data");
                    return info;
                }
                at = reinterpret_cast<Bytes>(ff) - p;
                if (at + 1 >= n) {
                    info.error = QStringLiteral("truncated JPEG data");
                    return info;
                }
                const int next = p[at + 1];
                // 0xFF 0x00 is a stuffed data byte, RSTn stays inside the scan,
                // 0xFF 0xFF is fill before a marker.
                if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                    at += 2;
                    continue;
                }
                if (next == 0xFF) {
                    ++at;
                    continue;
                }
                break;
            }
        }
    }
}

Header JpegHeader(const QByteArray& bytes, bool allowReduced, qint64 maxPixels)
{
    const JpegInfo info = WalkJpeg(bytes);
    if (!info.error.isEmpty()) {
        Header h;
        h.error = info.error;
        return h;
    }
    if (info.width == 0 || info.height == 0)
        return Refused("unsupported JPEG (no height)");
    // Sequential Huffman-coded data spends at least two bits on every 8x8
    // block of a full-resolution component (a DC code and an end-of-block
    // code); one bit a block is asked for, so a small file cannot claim a
    // huge size, and in a single scan it is decoded a row of blocks at a time.
    // Progressive and arithmetic-coded data can code many blocks in a few
    // bits, and they and multi-scan data keep every coefficient in memory, so
    // those are held to the full-size limit.
    const qint64 blocks = ((info.width + 7) / 8) * ((info.height + 7) / 8);
    if (info.singleScanSequential) {
        if (blocks / 8 > bytes.size())
            return Refused("picture too large for its data");
    } else if (TooLarge(info.width, info.height, maxPixels)) {
        return Refused("picture too large");
    }
    Header h;
    h.size = QSize(int(info.width), int(info.height));
    h.orientation = info.orientation;
    if (HaveReducedJpegReader()) {
        // Every JPEG through the reader of jpeg_reader.h where this build has it.
        h.ownJpegReader = true;
        h.decodeSize = allowReduced ? ReducedDecodeSize(h.size) : h.size;
        return h;
    }
    if (!allowReduced)
        return h;
    // libjpeg decodes at M/8 of the size (M = 1..8) in the DCT itself. Take the
    // smallest M that keeps both sides at least kMinReducedSide (or whole),
    // and ask Qt for exactly the size it will then decode, rounded down so
    // that Qt picks that same M.
    const qint64 w = info.width, h8 = info.height;
    const qint64 needW = std::min<qint64>(w, kMinReducedSide), needH = std::min<qint64>(h8, kMinReducedSide);
    int m = 8;
    for (int candidate = 1; candidate < 8; ++candidate) {
        if (w * candidate / 8 >= needW && h8 * candidate / 8 >= needH) {
            m = candidate;
            break;
        }
    }
    if (m == 8)
        return h;
    QSize ask(int(w * m / 8), int(h8 * m / 8));
    // Qt's own choice of M, as its JPEG reader computes it.
    auto qtScale = [&](QSize s) {
        const double f = qMin(double(w) / double(s.width()), double(h8) / double(s.height()));
        return qBound(1, qCeil(8 / f), 8);
    };
    if (qtScale(ask) > m && ask.width() > 1 && ask.height() > 1)
        ask -= QSize(1, 1);
    h.decodeSize = ask;
    return h;
}

// ---- GIF ----------------------------------------------------------------

// Finds the first frame and checks that its data is all there: the logical
// screen, the first image descriptor and its LZW sub-blocks up to the
// terminator. Later frames are never decoded.
Header GifHeader(const QByteArray& bytes, qint64 maxPixels)
{
    const auto* p = reinterpret_cast<Bytes>(bytes.constData());
    const qint64 n = bytes.size();
    if (n < 13)
        return Refused("truncated GIF header");
    const qint64 screenWidth = Le16(p + 6), screenHeight = Le16(p + 8);
    const int flags = p[10];
    const bool globalColours = flags & 0x80;
    qint64 at = 13;
    if (globalColours)
        at += 3 * (qint64(2) << (flags & 7));
    // Skips sub-blocks up to their terminator; the bytes they hold.
    auto skipSubBlocks = [&](qint64& pos) -> qint64 {
        qint64 held = 0;
        while (true) {
            if (pos >= n)
                return -1;
            const int len = p[pos++];
            if (len == 0)
                return held;
            pos += len;
            held += len;
        }
    };
    while (true) {
        if (at >= n)
            return Refused("truncated GIF data");
        const int block = p[at++];
        if (block == 0x21) {  // extension: label, sub-blocks
            ++at;
            if (skipSubBlocks(at) < 0)
                return Refused("truncated GIF data");
        } else if (block == 0x2C) {  // image descriptor
            if (at + 9 > n)
                return Refused("truncated GIF data");
            const qint64 left = Le16(p + at), top = Le16(p + at + 2);
            const qint64 w = Le16(p + at + 4), h = Le16(p + at + 6);
            const int imageFlags = p[at + 8];
            at += 9;
            if (imageFlags & 0x80)
                at += 3 * (qint64(2) << (imageFlags & 7));
            ++at;  // LZW minimum code size
            const qint64 coded = at > n ? -1 : skipSubBlocks(at);
            if (coded < 0)
                return Refused("truncated GIF data");
            if (w == 0 || h == 0)
                return Refused("bad GIF image size");
            // Qt's size for a frame that reaches beyond the screen.
            const qint64 width = std::max(screenWidth, left + w), height = std::max(screenHeight, top + h);
            if (width == 0 || height == 0)
                return Refused("bad GIF image size");
            // The reader of gif_reader.h takes a frame inside the screen
            // with a colour table (and the screen's where the frame leaves
            // some of it uncovered). Without interlacing it holds no more
            // than a row; an LZW code of at least 9 bits gives at most 4094
            // bytes, so the data bounds the frame, and the screen around it
            // is held to as much.
            const bool inside = left + w <= screenWidth && top + h <= screenHeight;
            const bool covered = left == 0 && top == 0 && w == screenWidth && h == screenHeight;
            const bool streamable = HaveGifReader() && inside && ((imageFlags & 0x80) || globalColours) &&
                                    (covered || globalColours);
            constexpr qint64 kLzwExpansion = 3640;
            const bool bounded = !(imageFlags & 0x40) && width * height <= coded * kLzwExpansion;
            return ReadRowByRow(QSize(int(width), int(height)), streamable, bounded, maxPixels, &ReadGifReduced);
        } else if (block == 0x3B) {
            return Refused("GIF without an image");
        } else {
            return Refused("bad GIF data");
        }
    }
}

// ---- TIFF ---------------------------------------------------------------

Header TiffHeader(const QByteArray& bytes, qint64 maxPixels)
{
    Header h;
    if (!HaveTiffReader()) {
        // Qt's plugin reads the first directory's size without decoding.
        EnsureAllocationLimit();
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "tiff");
        h.size = reader.size();
        if (!h.size.isValid() || h.size.isEmpty())
            return Refused("damaged TIFF data");
        if (TooLarge(h.size.width(), h.size.height(), maxPixels))
            return Refused("picture too large");
        return h;
    }
    const TiffLayout tiff = ReadTiffLayout(bytes);
    if (!tiff.error.isEmpty())
        return Refused(qPrintable(tiff.error));
    h = ReadRowByRow(tiff.size, tiff.streamed, tiff.boundedByData, maxPixels, &ReadTiffReduced);
    h.orientation = tiff.orientation;
    return h;
}

// ---- BMP ----------------------------------------------------------------

Header BmpHeader(const QByteArray& bytes, qint64 maxPixels)
{
    const BmpLayout bmp = ReadBmpLayout(bytes);
    if (!bmp.error.isEmpty())
        return Refused(qPrintable(bmp.error));
    // Uncompressed: the file holds every pixel's bytes.
    Header h = ReadRowByRow(bmp.size, bmp.streamed, true, maxPixels, &ReadBmpReduced);
    h.narrowChannels = bmp.narrowChannels;
    return h;
}

// ---- PCX ----------------------------------------------------------------

// The hand-written reader: large pictures row by row (a run of two bytes
// gives at most 63, so the bytes bound the work), small ones whole.
Header PcxHeader(const QByteArray& bytes, qint64 maxPixels)
{
    const PcxLayout pcx = ReadPcxLayout(bytes);
    if (!pcx.error.isEmpty())
        return Refused(qPrintable(pcx.error));
    return ReadRowByRow(pcx.size, true, true, maxPixels, &ReadPcxReduced);
}

// ---- Qt's readers ----------------------------------------------------------

QString ReadFailed(const QByteArray& format)
{
    return QStringLiteral("damaged %1 data").arg(QString::fromLatin1(format.toUpper()));
}

// Reads the first image with Qt's reader for `format`, at `decodeSize` when it
// is valid, upright (EXIF orientation applied).
QImage ReadWithQt(const QByteArray& bytes, const QByteArray& format, QSize decodeSize, QString* error,
                  bool* quarterTurn = nullptr)
{
    EnsureAllocationLimit();
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    reader.setAutoTransform(true);
    if (decodeSize.isValid())
        reader.setScaledSize(decodeSize);
    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        *error = ReadFailed(format);
        return {};
    }
    if (quarterTurn)
        *quarterTurn = reader.transformation() & QImageIOHandler::TransformationRotate90;
    return Normalised(std::move(image));
}

QImage DecodePngEntry(const QByteArray& png, qint64 maxPixels, QString* error)
{
    const Header h = PngHeader(png, false, maxPixels);
    if (!h.error.isEmpty()) {
        *error = h.error;
        return {};
    }
    if (qint64(h.size.width()) * h.size.height() > maxPixels) {
        *error = QStringLiteral("icon too large");
        return {};
    }
    return ReadWithQt(png, "png", QSize(), error);
}

// Qt reads a channel of b < 8 bits as v * 2^(8-b); full range is v * 255 / (2^b - 1).
void StretchNarrowChannels(QImage& image, const std::array<int, 3>& bits)
{
    std::array<std::array<std::uint8_t, 256>, 3> lut{};
    for (int c = 0; c < 3; ++c) {
        for (int q = 0; q < 256; ++q) {
            const int b = bits[c];
            if (b <= 0 || b >= 8) {
                lut[c][q] = std::uint8_t(q);
                continue;
            }
            const int max = (1 << b) - 1;
            const int v = std::min(q >> (8 - b), max);
            lut[c][q] = std::uint8_t((v * 255 + max / 2) / max);
        }
    }
    if (image.format() != QImage::Format_RGB32)
        return;  // 16-bit pictures with alpha keep Qt's values
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = line[x];
            line[x] = qRgb(lut[0][qRed(c)], lut[1][qGreen(c)], lut[2][qBlue(c)]);
        }
    }
}

Picture Undecodable(Picture pic, const QString& why)
{
    pic.image = QImage();
    pic.images.clear();
    pic.averages.clear();
    pic.depths.clear();
    pic.error = why;
    return pic;
}

}  // namespace

QSize ReducedDecodeSize(QSize full)
{
    if (full.isEmpty())
        return full;
    const int shortest = std::min(full.width(), full.height());
    if (shortest <= kMinReducedSide)
        return full;
    // Each reduced side is a multiple of 32, so that the pixel edges of the
    // 16x16 and 32x32 icons fall on reduced pixel edges and their exact
    // averages come out of the same sums (ui/decode/reduced.h). The
    // short side starts at kMinReducedSide and grows in steps of 32 until the
    // aspect ratio is kept within 1/200 (the 84x84 preview is fitted by it);
    // elongated pictures give up their ratio beyond kMaxReducedSide.
    const double ratio = double(full.width()) / full.height();
    QSize best = full;
    double bestError = 1e9;
    for (int target = kMinReducedSide; target <= 2 * kMinReducedSide && target < shortest; target += 32) {
        const double f = double(target) / shortest;
        auto side = [f](int whole) {
            const int scaled = int(std::lround(whole * f / 32)) * 32;
            const int s = std::clamp(scaled, kMinReducedSide, kMaxReducedSide);
            return s >= whole ? whole / 32 * 32 : s;
        };
        const QSize s(side(full.width()), side(full.height()));
        const double error = std::abs(double(s.width()) / s.height() / ratio - 1.0);
        if (error < bestError) {
            best = s;
            bestError = error;
        }
        if (error <= 1.0 / 200)
            break;
    }
    return best;
}

QImage Picture::bestFor(QSize target) const
{
    for (const QImage& average : averages)
        if (average.size() == target)
            return average;
    if (images.isEmpty() || target.isEmpty())
        return image;
    auto depthOf = [this](qsizetype i) { return i < depths.size() ? depths[i] : images[i].depth(); };
    auto area = [](const QImage& i) { return qint64(i.width()) * i.height(); };
    auto covers = [target](const QImage& i) { return i.width() >= target.width() && i.height() >= target.height(); };
    // Rank: exact size first, then images that cover the target (smaller is
    // better), then the rest (larger is better); within a rank the deepest.
    auto rank = [&](qsizetype i) {
        const QImage& im = images[i];
        if (im.size() == target)
            return 0;
        return covers(im) ? 1 : 2;
    };
    qsizetype best = 0;
    for (qsizetype i = 1; i < images.size(); ++i) {
        const int ri = rank(i), rb = rank(best);
        if (ri != rb) {
            if (ri < rb)
                best = i;
            continue;
        }
        const qint64 ai = area(images[i]), ab = area(images[best]);
        if (ai != ab) {
            if ((ri == 1 && ai < ab) || (ri == 2 && ai > ab))
                best = i;
            continue;
        }
        if (depthOf(i) > depthOf(best))
            best = i;
    }
    return images[best];
}

Picture DecodePicture(const QByteArray& bytes)
{
    return DecodePicture(bytes, kMaxPicturePixels);
}

Picture DecodePicture(const QByteArray& bytes, qint64 maxPixels)
{
    maxPixels = std::min<qint64>(maxPixels, kMaxPicturePixels);
    Picture pic;
    if (bytes.isEmpty())
        return Undecodable(pic, QStringLiteral("no picture"));
    pic.format = Sniff(bytes);
    if (pic.format.isEmpty())
        return Undecodable(pic, QStringLiteral("not a picture"));

    if (pic.format == "ico" || pic.format == "cur") {
        EnsureAllocationLimit();
        QString error;
        const QList<IconEntry> entries = ReadIcon(bytes, maxPixels, &DecodePngEntry, &error);
        if (entries.isEmpty())
            return Undecodable(pic, error);
        for (const IconEntry& e : entries) {
            pic.images.append(e.image);
            pic.depths.append(e.depth);
        }
        // At its own size an icon is its largest, deepest image.
        pic.image = pic.bestFor(QSize(kMaxPictureSide, kMaxPictureSide));
        pic.fullSize = pic.image.size();
        return pic;
    }

    Header header;
    if (pic.format == "png")
        header = PngHeader(bytes, true, maxPixels);
    else if (pic.format == "jpeg")
        header = JpegHeader(bytes, true, maxPixels);
    else if (pic.format == "gif")
        header = GifHeader(bytes, maxPixels);
    else if (pic.format == "bmp")
        header = BmpHeader(bytes, maxPixels);
    else if (pic.format == "tiff")
        header = TiffHeader(bytes, maxPixels);
    else if (pic.format == "pcx")
        header = PcxHeader(bytes, maxPixels);
    if (!header.error.isEmpty())
        return Undecodable(pic, header.error);

    QString error;
    bool quarterTurn = false;
    if (header.ownJpegReader) {
        pic.image = ReadJpegReduced(bytes, header.decodeSize, header.orientation, &error, &pic.averages);
        quarterTurn = header.orientation >= 5;
    } else if (header.reducedReader) {
        pic.image = header.reducedReader(bytes, header.decodeSize, &error, &pic.averages);
        quarterTurn = header.orientation >= 5;
    } else if (pic.format == "pcx") {
        pic.image = ReadPcx(bytes, maxPixels, &error);
    } else {
        pic.image = ReadWithQt(bytes, pic.format, header.decodeSize, &error, &quarterTurn);
    }
    if (pic.image.isNull())
        return Undecodable(pic, error);
    if (!header.reducedReader && header.narrowChannels != std::array<int, 3>{})
        StretchNarrowChannels(pic.image, header.narrowChannels);
    pic.fullSize = header.size;
    if (quarterTurn)  // the EXIF orientation turned the picture upright
        pic.fullSize.transpose();
    return pic;
}
