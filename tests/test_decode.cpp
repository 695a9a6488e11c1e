// Picture decoding: every variant of every format the open dialog offers, the
// icon entries and their AND masks, the choice of entry, sizes and bad bytes.
//
// Fixture pictures are 32 x 24 in four 16 x 12 quadrants (tests/data/
// make_fixtures.sh): top left red, top right green, bottom left blue, bottom
// right white or transparent. Grey fixtures have grey levels 0x20, 0x60, 0xA0,
// 0xE0 in that order; two-colour fixtures are black top left and white
// elsewhere. Sampling the middle of each quadrant checks orientation (a turned
// or mirrored picture moves the colours) and channel order (red against blue).
#include "icon/icon_templates.h"
#include "tests/support/threads_chosen.h"
#include "tests/support/process_memory.h"
#include "tests/support/cancel_check.h"
#include "tests/support/picture_files.h"
#include "tests/support/test_app.h"
#include "ui/canvas.h"
#include "ui/files.h"
#include "picture/area_average.h"
#include "picture/bmp_reader.h"
#include "picture/decode_control.h"
#include "picture/gif_reader.h"
#include "picture/jpeg_reader.h"
#include "picture/pcx_reader.h"
#include "picture/picture.h"
#include "picture/png_reader.h"
#include "picture/tiff_reader.h"
#include "picture/resample.h"

#include <QBuffer>

#include <png.h>
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTransform>

#ifdef VANTREL_TEST_LIBTIFF
#include <tiffio.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using namespace picture_files;

enum class Pattern { Colour, ColourAlpha, Grey, Mono };

constexpr int kW = 32, kH = 24;
constexpr std::array<QRgb, 4> kColours = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
constexpr std::array<int, 4> kGreys = {0x20, 0x60, 0xA0, 0xE0};
constexpr std::array<QPoint, 4> kCentres = {QPoint(8, 6), QPoint(24, 6), QPoint(8, 18), QPoint(24, 18)};

int QuadrantOf(int x, int y, int w = kW, int h = kH)
{
    return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0);
}

QRgb Expected(Pattern pattern, int quadrant)
{
    switch (pattern) {
    case Pattern::Colour: return kColours[quadrant];
    case Pattern::ColourAlpha: return quadrant == 3 ? 0u : kColours[quadrant];
    case Pattern::Grey: return qRgb(kGreys[quadrant], kGreys[quadrant], kGreys[quadrant]);
    case Pattern::Mono: return quadrant == 0 ? 0xFF000000 : 0xFFFFFFFF;
    }
    return 0;
}

QString Hex(QRgb c) { return QStringLiteral("#%1").arg(c, 8, 16, QLatin1Char('0')); }

// Compares the quadrant centres of `image` (premultiplied; a transparent pixel
// is 0) with the pattern, each channel within `tolerance`.
bool Matches(const QImage& image, Pattern pattern, int tolerance, QString* why)
{
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_RGB32 &&
        image.format() != QImage::Format_ARGB32) {
        *why = QStringLiteral("format %1").arg(int(image.format()));
        return false;
    }
    if (image.size() != QSize(kW, kH)) {
        *why = QStringLiteral("size %1x%2").arg(image.width()).arg(image.height());
        return false;
    }
    for (int q = 0; q < 4; ++q) {
        const QRgb got = image.pixel(kCentres[q]);
        const QRgb want = Expected(pattern, q);
        const int gotAlpha = image.hasAlphaChannel() ? qAlpha(got) : 255;
        const bool ok = std::abs(qRed(got) - qRed(want)) <= tolerance &&
                        std::abs(qGreen(got) - qGreen(want)) <= tolerance &&
                        std::abs(qBlue(got) - qBlue(want)) <= tolerance && std::abs(gotAlpha - qAlpha(want)) <= tolerance;
        if (!ok) {
            *why = QStringLiteral("quadrant %1: got %2, want %3").arg(q).arg(Hex(got), Hex(want));
            return false;
        }
    }
    return true;
}

QByteArray ReadData(const QString& relative)
{
    QFile file(TestData(relative));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// ---- BMP made here: the variants ImageMagick does not write ------------------

// The quadrant colours as a palette: index = quadrant.
QByteArray BmpPalette(int entries, bool mono)
{
    QByteArray p;
    for (int i = 0; i < entries; ++i) {
        QRgb c = 0xFF000000;
        if (mono)
            c = i == 0 ? 0xFF000000 : 0xFFFFFFFF;
        else if (i < 4)
            c = kColours[i];
        Put8(p, qBlue(c));
        Put8(p, qGreen(c));
        Put8(p, qRed(c));
        Put8(p, 0);
    }
    return p;
}

enum class BmpKind { Mono1, Pal4, Pal8, Rle4, Rle8, Rgb555, Rgb565, Rgb24, Rgb32, Argb32 };

QByteArray MakeBmp(BmpKind kind, bool topDown = false)
{
    int bpp = 0, compression = 0, infoSize = 40, colours = 0;
    switch (kind) {
    case BmpKind::Mono1: bpp = 1; colours = 2; break;
    case BmpKind::Pal4: bpp = 4; colours = 16; break;
    case BmpKind::Pal8: bpp = 8; colours = 256; break;
    case BmpKind::Rle4: bpp = 4; colours = 16; compression = 2; break;
    case BmpKind::Rle8: bpp = 8; colours = 256; compression = 1; break;
    case BmpKind::Rgb555: bpp = 16; break;
    case BmpKind::Rgb565: bpp = 16; compression = 3; break;
    case BmpKind::Rgb24: bpp = 24; break;
    case BmpKind::Rgb32: bpp = 32; break;
    case BmpKind::Argb32: bpp = 32; compression = 3; infoSize = 108; break;
    }
    QByteArray pixels;
    const int stride = (kW * bpp + 31) / 32 * 4;
    for (int r = 0; r < kH; ++r) {
        const int y = topDown ? r : kH - 1 - r;
        if (kind == BmpKind::Rle8 || kind == BmpKind::Rle4) {
            for (int half = 0; half < 2; ++half) {
                const int q = QuadrantOf(half * 16, y);
                Put8(pixels, 16);
                Put8(pixels, kind == BmpKind::Rle8 ? q : (q << 4 | q));
            }
            Put16(pixels, 0);  // end of line
            continue;
        }
        QByteArray row(stride, '\0');
        for (int x = 0; x < kW; ++x) {
            const int q = QuadrantOf(x, y);
            const QRgb c = kColours[q];
            auto* d = reinterpret_cast<std::uint8_t*>(row.data());
            switch (kind) {
            case BmpKind::Mono1: d[x / 8] |= (q == 0 ? 0 : 1) << (7 - x % 8); break;
            case BmpKind::Pal4: d[x / 2] |= q << (x % 2 ? 0 : 4); break;
            case BmpKind::Pal8: d[x] = std::uint8_t(q); break;
            case BmpKind::Rgb555: {
                const int v = (qRed(c) >> 3) << 10 | (qGreen(c) >> 3) << 5 | qBlue(c) >> 3;
                d[2 * x] = std::uint8_t(v);
                d[2 * x + 1] = std::uint8_t(v >> 8);
                break;
            }
            case BmpKind::Rgb565: {
                const int v = (qRed(c) >> 3) << 11 | (qGreen(c) >> 2) << 5 | qBlue(c) >> 3;
                d[2 * x] = std::uint8_t(v);
                d[2 * x + 1] = std::uint8_t(v >> 8);
                break;
            }
            case BmpKind::Rgb24:
                d[3 * x] = std::uint8_t(qBlue(c));
                d[3 * x + 1] = std::uint8_t(qGreen(c));
                d[3 * x + 2] = std::uint8_t(qRed(c));
                break;
            case BmpKind::Rgb32:
            case BmpKind::Argb32:
                d[4 * x] = std::uint8_t(qBlue(c));
                d[4 * x + 1] = std::uint8_t(qGreen(c));
                d[4 * x + 2] = std::uint8_t(qRed(c));
                d[4 * x + 3] = kind == BmpKind::Argb32 ? (q == 3 ? 0 : 255) : 0;
                if (kind == BmpKind::Argb32 && q == 3)
                    d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = 0;
                break;
            default: break;
            }
        }
        pixels += row;
    }
    if (kind == BmpKind::Rle8 || kind == BmpKind::Rle4)
        Put16(pixels, 0x0100);  // end of bitmap (00 01)

    QByteArray info;
    Put32(info, infoSize);
    Put32(info, kW);
    Put32(info, topDown ? -kH : kH);
    Put16(info, 1);
    Put16(info, bpp);
    Put32(info, compression);
    Put32(info, pixels.size());
    Put32(info, 2835);
    Put32(info, 2835);
    Put32(info, colours);
    Put32(info, 0);
    QByteArray masks;
    if (kind == BmpKind::Rgb565) {
        Put32(masks, 0xF800);
        Put32(masks, 0x07E0);
        Put32(masks, 0x001F);
    } else if (kind == BmpKind::Argb32) {
        Put32(info, 0x00FF0000);
        Put32(info, 0x0000FF00);
        Put32(info, 0x000000FF);
        Put32(info, 0xFF000000);
        Put32(info, 0x73524742);  // 'sRGB'
        info.append(QByteArray(infoSize - info.size(), '\0'));
    }
    const QByteArray palette = colours ? BmpPalette(colours, kind == BmpKind::Mono1) : QByteArray();
    const int offBits = 14 + info.size() + masks.size() + palette.size();
    QByteArray file("BM");
    Put32(file, offBits + pixels.size());
    Put32(file, 0);
    Put32(file, offBits);
    return file + info + masks + palette + pixels;
}

// ---- PCX made here --------------------------------------------------------

// The 128-byte header: manufacturer, version, encoding, bits a pixel, the
// window, 72 dpi, the 16-colour palette, planes, bytes a line, palette kind.
QByteArray PcxHeader(int version, bool encoded, int bpp, int w, int h, const QByteArray& palette16, int planes, int bpl)
{
    QByteArray file;
    Put8(file, 0x0A);
    Put8(file, version);
    Put8(file, encoded ? 1 : 0);
    Put8(file, bpp);
    Put16(file, 0);
    Put16(file, 0);
    Put16(file, w - 1);
    Put16(file, h - 1);
    Put16(file, 72);
    Put16(file, 72);
    file += palette16;
    Put8(file, 0);
    Put8(file, planes);
    Put16(file, bpl);
    Put16(file, 1);
    file.append(QByteArray(128 - file.size(), '\0'));
    return file;
}

QByteArray PcxRle(const QByteArray& data)
{
    QByteArray out;
    for (qsizetype i = 0; i < data.size();) {
        const char v = data[i];
        qsizetype n = 1;
        while (i + n < data.size() && data[i + n] == v && n < 63)
            ++n;
        if (n > 1 || std::uint8_t(v) >= 0xC0) {
            Put8(out, 0xC0 | int(n));
            out.append(v);
        } else {
            out.append(v);
        }
        i += n;
    }
    return out;
}

enum class PcxKind { Mono1, Packed4, Planes4, Pal8, Rgb24, Rgb24Raw, Rgba32 };

QByteArray MakePcx(PcxKind kind, int version = 5)
{
    int bpp = 8, planes = 1, bpl = kW;
    switch (kind) {
    case PcxKind::Mono1: bpp = 1; bpl = kW / 8; break;
    case PcxKind::Packed4: bpp = 4; bpl = kW / 2; break;
    case PcxKind::Planes4: bpp = 1; planes = 4; bpl = kW / 8; break;
    case PcxKind::Pal8: break;
    case PcxKind::Rgb24: case PcxKind::Rgb24Raw: planes = 3; break;
    case PcxKind::Rgba32: planes = 4; break;
    }
    QByteArray data;
    for (int y = 0; y < kH; ++y) {
        QByteArray line(bpl * planes, '\0');
        auto* d = reinterpret_cast<std::uint8_t*>(line.data());
        for (int x = 0; x < kW; ++x) {
            const int q = QuadrantOf(x, y);
            const QRgb c = kColours[q];
            switch (kind) {
            case PcxKind::Mono1: d[x / 8] |= (q == 0 ? 0 : 1) << (7 - x % 8); break;
            case PcxKind::Packed4: d[x / 2] |= q << (x % 2 ? 0 : 4); break;
            case PcxKind::Planes4:
                for (int p = 0; p < 4; ++p)
                    d[p * bpl + x / 8] |= ((q >> p) & 1) << (7 - x % 8);
                break;
            case PcxKind::Pal8: d[x] = std::uint8_t(q); break;
            case PcxKind::Rgb24:
            case PcxKind::Rgb24Raw:
            case PcxKind::Rgba32:
                d[x] = std::uint8_t(qRed(c));
                d[bpl + x] = std::uint8_t(qGreen(c));
                d[2 * bpl + x] = std::uint8_t(qBlue(c));
                if (kind == PcxKind::Rgba32)
                    d[3 * bpl + x] = q == 3 ? 0 : 255;
                break;
            }
        }
        data += line;
    }
    const bool encoded = kind != PcxKind::Rgb24Raw;
    QByteArray palette16(48, '\0');
    if (kind == PcxKind::Packed4 || kind == PcxKind::Planes4) {
        for (int i = 0; i < 4; ++i) {
            palette16[3 * i] = char(qRed(kColours[i]));
            palette16[3 * i + 1] = char(qGreen(kColours[i]));
            palette16[3 * i + 2] = char(qBlue(kColours[i]));
        }
    }
    QByteArray file = PcxHeader(version, encoded, bpp, kW, kH, palette16, planes, bpl);
    // Runs may cross scan lines: the whole picture is encoded as one stream.
    file += encoded ? PcxRle(data) : data;
    if (kind == PcxKind::Pal8) {
        Put8(file, 0x0C);
        QByteArray pal(768, '\0');
        for (int i = 0; i < 4; ++i) {
            pal[3 * i] = char(qRed(kColours[i]));
            pal[3 * i + 1] = char(qGreen(kColours[i]));
            pal[3 * i + 2] = char(qBlue(kColours[i]));
        }
        file += pal;
    }
    return file;
}

// A PCX of `image` in four planes (red, green, blue, alpha), or three without
// alpha, run-length coded. Bytes a line are even, as PCX writers pad them: an
// odd width leaves one byte of `pad` at the end of each plane's line.
QByteArray PcxRgba(const QImage& image, int planes = 4, char pad = '\0')
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    const int w = argb.width(), h = argb.height(), bpl = w + w % 2;
    const QByteArray file = PcxHeader(5, true, 8, w, h, QByteArray(48, '\0'), planes, bpl);
    QByteArray data;
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int shift : QList<int>{16, 8, 0, 24}.first(planes)) {
            QByteArray plane(bpl, pad);
            for (int x = 0; x < w; ++x)
                plane[x] = char((line[x] >> shift) & 0xFF);
            data += plane;
        }
    }
    return file + PcxRle(data);
}

// ---- ICO made here ------------------------------------------------------

// A DIB entry of w x h in `bpp` bits: the quadrant colours (index = quadrant
// in a palette), and an AND mask that makes the bottom-right quadrant
// transparent when `masked`. Its pixels there are white, so only the mask can
// make them transparent. 32-bit entries carry alpha 0 there unless
// `alphaZero` asks for every alpha byte to be 0 (an old-style icon).
QByteArray MakeDib(int w, int h, int bpp, bool masked, bool alphaZero = false, QRgb solid = 0)
{
    QByteArray out;
    Put32(out, 40);
    Put32(out, w);
    Put32(out, 2 * h);
    Put16(out, 1);
    Put16(out, bpp);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    auto colourAt = [&](int x, int y) -> QRgb {
        if (solid)
            return solid;
        return bpp == 1 ? (QuadrantOf(x, y, w, h) == 0 ? 0xFF000000 : 0xFFFFFFFF) : kColours[QuadrantOf(x, y, w, h)];
    };
    if (bpp <= 8) {
        for (int i = 0; i < (1 << bpp); ++i) {
            QRgb c = 0xFF000000;
            if (solid)
                c = i == 0 ? solid : 0xFF000000;
            else if (bpp == 1)
                c = i == 0 ? 0xFF000000 : 0xFFFFFFFF;
            else if (i < 4)
                c = kColours[i];
            Put8(out, qBlue(c));
            Put8(out, qGreen(c));
            Put8(out, qRed(c));
            Put8(out, 0);
        }
    }
    const int stride = (w * bpp + 31) / 32 * 4;
    for (int y = h - 1; y >= 0; --y) {
        QByteArray row(stride, '\0');
        auto* d = reinterpret_cast<std::uint8_t*>(row.data());
        for (int x = 0; x < w; ++x) {
            const int q = QuadrantOf(x, y, w, h);
            const int index = solid ? 0 : (bpp == 1 ? (q == 0 ? 0 : 1) : q);
            const QRgb c = colourAt(x, y);
            if (bpp <= 8) {
                d[x * bpp / 8] |= index << (8 - bpp - (x * bpp) % 8);
            } else {
                const int n = bpp / 8;
                d[n * x] = std::uint8_t(qBlue(c));
                d[n * x + 1] = std::uint8_t(qGreen(c));
                d[n * x + 2] = std::uint8_t(qRed(c));
                if (bpp == 32)
                    d[n * x + 3] = alphaZero ? 0 : (masked && q == 3 && !solid ? 0 : 255);
            }
        }
        out += row;
    }
    const int maskStride = (w + 31) / 32 * 4;
    for (int y = h - 1; y >= 0; --y) {
        QByteArray row(maskStride, '\0');
        for (int x = 0; x < w; ++x)
            if (masked && !solid && QuadrantOf(x, y, w, h) == 3)
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        out += row;
    }
    return out;
}

struct IconImage {
    int w, h, bpp;
    QByteArray data;
};

QByteArray MakeIcon(const QList<IconImage>& images, int type = 1, bool zeroPlanes = false)
{
    QByteArray out;
    Put16(out, 0);
    Put16(out, type);
    Put16(out, int(images.size()));
    qint64 offset = 6 + 16 * images.size();
    for (const IconImage& i : images) {
        Put8(out, i.w % 256);
        Put8(out, i.h % 256);
        Put8(out, 0);
        Put8(out, 0);
        Put16(out, zeroPlanes ? 0 : 1);
        Put16(out, zeroPlanes ? 0 : i.bpp);
        Put32(out, i.data.size());
        Put32(out, offset);
        offset += i.data.size();
    }
    for (const IconImage& i : images)
        out += i.data;
    return out;
}

// An icon of `count` directory entries all pointing at the one `data`.
QByteArray SharedIcon(int count, const QByteArray& data)
{
    QByteArray out;
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, count);
    for (int i = 0; i < count; ++i) {
        Put32(out, 0);  // width, height, colours, reserved: the entry's own header says
        Put16(out, 1);
        Put16(out, 32);
        Put32(out, data.size());
        Put32(out, 6 + 16 * count);
    }
    return out + data;
}

QImage Solid(int w, int h, QRgb c)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(c);
    return image;
}

// ---- Large pictures --------------------------------------------------------

// A w x h picture in the four quadrant colours, in RGB32 or Indexed8.
QImage LargeQuadrants(int w, int h, QImage::Format format)
{
    QImage image(w, h, format);
    if (format == QImage::Format_Indexed8) {
        image.setColorTable(QList<QRgb>(kColours.begin(), kColours.end()));
        for (int y = 0; y < h; ++y) {
            uchar* line = image.scanLine(y);
            std::memset(line, y < h / 2 ? 0 : 2, std::size_t(w / 2));
            std::memset(line + w / 2, y < h / 2 ? 1 : 3, std::size_t(w - w / 2));
        }
    } else {
        for (int y = 0; y < h; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            std::fill(line, line + w / 2, kColours[y < h / 2 ? 0 : 2]);
            std::fill(line + w / 2, line + w, kColours[y < h / 2 ? 1 : 3]);
        }
    }
    return image;
}

QByteArray FastPng(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setCompression(1);
    writer.write(image);
    return bytes;
}


// ---- Reduced decodes -------------------------------------------------------

double LinearOf(int code16)
{
    // Every code once: large pictures are checked pixel by pixel.
    static const std::vector<double> table = [] {
        std::vector<double> t(65536);
        for (std::size_t c = 0; c < t.size(); ++c) {
            const double v = double(c) / 65535.0;
            t[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        }
        return t;
    }();
    return table[std::size_t(code16)];
}

// Whether `reduced` (straight 8-bit sRGB codes) holds, over each of its
// pixels, the exact linear-light area average of `full` rounded to 8 bits:
// coverage and, where it is at least 1/256, colour each the nearest code to
// the exact value, or within `codes` of it.
bool HoldsAreaAverage(const QImage& reduced, const QImage& full, int codes, QString* why)
{
    const QImage src = full.convertToFormat(QImage::Format_RGBA64);
    const int w = src.width(), h = src.height(), rw = reduced.width(), rh = reduced.height();
    std::vector<std::array<double, 4>> sums(std::size_t(rw) * std::size_t(rh));
    // The part of source pixel i inside reduced pixel c, along a side of n
    // source and m reduced pixels.
    auto part = [](int i, int n, int m, int c) {
        const double lo = double(c) * n / m, hi = double(c + 1) * n / m;
        return std::max(0.0, std::min<double>(i + 1, hi) - std::max<double>(i, lo));
    };
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgba64*>(src.constScanLine(y));
        const int cy = int(qint64(y) * rh / h);
        for (int x = 0; x < w; ++x) {
            const double a = line[x].alpha() / 65535.0;
            const double v[4] = {LinearOf(line[x].red()) * a, LinearOf(line[x].green()) * a,
                                 LinearOf(line[x].blue()) * a, a};
            const int cx = int(qint64(x) * rw / w);
            for (int dy = 0; dy < 2 && cy + dy < rh; ++dy)
                for (int dx = 0; dx < 2 && cx + dx < rw; ++dx) {
                    const double f = part(x, w, rw, cx + dx) * part(y, h, rh, cy + dy);
                    if (f > 0)
                        for (int k = 0; k < 4; ++k)
                            sums[std::size_t(cy + dy) * std::size_t(rw) + std::size_t(cx + dx)][std::size_t(k)] += f * v[k];
                }
        }
    }
    const double area = double(w) * h / (double(rw) * rh);
    for (int y = 0; y < rh; ++y)
        for (int x = 0; x < rw; ++x) {
            const std::array<double, 4>& s = sums[std::size_t(y) * std::size_t(rw) + std::size_t(x)];
            const QRgb p = reduced.pixel(x, y);
            const double a = s[3] / area;
            QString where = QStringLiteral("(%1, %2): ").arg(x).arg(y);
            const int gotAlpha = reduced.hasAlphaChannel() ? qAlpha(p) : 255;
            if (std::abs(gotAlpha - a * 255) > codes + 0.5 + 1e-9) {
                *why = where + QStringLiteral("coverage %1, expected %2").arg(gotAlpha).arg(a * 255);
                return false;
            }
            if (a < 1.0 / 256)
                continue;
            const int got[3] = {qRed(p), qGreen(p), qBlue(p)};
            for (int k = 0; k < 3; ++k) {
                const double expected = srgb::Encode(s[std::size_t(k)] / s[3]) * 255;
                if (std::abs(got[k] - expected) > codes + 0.5 + 1e-9) {
                    *why = where + QStringLiteral("channel %1 code %2, expected %3").arg(k).arg(got[k]).arg(expected, 0, 'g', 8);
                    return false;
                }
            }
        }
    return true;
}

// ---- Row readers -------------------------------------------------------------



// A BMP of random pixels (or `given` ones) and a random palette.
QByteArray BmpFile(const BmpFixture& b, quint32 seed, const QByteArray& given = {})
{
    const int stride = (b.w * b.bpp + 31) / 32 * 4;
    const QByteArray pixels = given.isEmpty() ? RandomBytes(qsizetype(stride) * b.h, seed) : given;
    return picture_files::BmpFile(b, pixels, RandomBytes(4 * b.paletteEntries, seed + 1));
}

#ifdef VANTREL_TEST_LIBTIFF
// A TIFF written by libtiff, random samples unless `pixels` are given (rows
// as stored, samples interleaved).
struct TiffFixture {
    int w = 37, h = 23;
    int samples = 3, bits = 8;
    int photometric = PHOTOMETRIC_RGB;
    int compression = COMPRESSION_LZW;
    int extra = -1;  // EXTRASAMPLE_ASSOCALPHA or _UNASSALPHA for the last sample
    int rowsPerStrip = 4;
    int tile = 0;  // tile side; 0 for strips
    int orientation = 1;
    bool bigEndian = false;
};

QByteArray TiffFile(const TiffFixture& t, quint32 seed, const QByteArray& given = {})
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("t.tif")));
    TIFF* tif = TIFFOpen(path.constData(), t.bigEndian ? "wb" : "wl");
    if (!tif)
        return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, t.w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, t.h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, t.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, t.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, t.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, t.orientation);
    if (t.extra >= 0) {
        const std::uint16_t extra = std::uint16_t(t.extra);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (t.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (t.photometric == PHOTOMETRIC_PALETTE) {
        std::vector<std::uint16_t> map(std::size_t(3) << t.bits);
        const QByteArray random = RandomBytes(qsizetype(map.size()) * 2, seed + 3);
        std::memcpy(map.data(), random.constData(), map.size() * 2);
        const std::size_t n = std::size_t(1) << t.bits;
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    const qsizetype rowBytes = (qsizetype(t.w) * t.samples * t.bits + 7) / 8;
    const QByteArray pixels = given.isEmpty() ? RandomBytes(rowBytes * t.h, seed) : given;
    if (t.tile > 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, t.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, t.tile);
        const qsizetype tileRow = qsizetype(t.tile) * t.samples * t.bits / 8;
        QByteArray tile(tileRow * t.tile, '\0');
        for (int ty = 0; ty < t.h; ty += t.tile)
            for (int tx = 0; tx < t.w; tx += t.tile) {
                tile.fill('\0');
                for (int y = 0; y < t.tile && ty + y < t.h; ++y) {
                    const qsizetype from = (ty + y) * rowBytes + qsizetype(tx) * t.samples * t.bits / 8;
                    std::memcpy(tile.data() + y * tileRow, pixels.constData() + from,
                                std::size_t(std::min(tileRow, rowBytes - qsizetype(tx) * t.samples * t.bits / 8)));
                }
                TIFFWriteTile(tif, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0);
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, t.rowsPerStrip > 0 ? t.rowsPerStrip : t.h);
        for (int y = 0; y < t.h; ++y)
            TIFFWriteScanline(tif, const_cast<char*>(pixels.constData()) + y * rowBytes, std::uint32_t(y), 0);
    }
    TIFFClose(tif);
    QFile file(dir.filePath(QStringLiteral("t.tif")));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}
#endif

// The exact area average of `full` to `size`, rounded once to 8 bits.
QImage ReferenceAverage(const QImage& full, QSize size)
{
    AreaAverage average;
    if (!average.start(Footprints::Of(std::uint32_t(full.width()), std::uint32_t(size.width())),
                       Footprints::Of(std::uint32_t(full.height()), std::uint32_t(size.height())),
                       full.hasAlphaChannel(), AreaAverage::Output::Codes8, 0))
        return {};
    average.addImage(full);
    return average.image();
}

// The largest difference of any 16-bit channel (colour only where alpha is
// not 0), or -1 when the sizes or forms differ.
int LargestDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.hasAlphaChannel() != b.hasAlphaChannel())
        return -1;
    const QImage x = a.convertToFormat(QImage::Format_RGBA64), y = b.convertToFormat(QImage::Format_RGBA64);
    int largest = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgba64 p = reinterpret_cast<const QRgba64*>(x.constScanLine(row))[col];
            const QRgba64 q = reinterpret_cast<const QRgba64*>(y.constScanLine(row))[col];
            largest = std::max(largest, std::abs(int(p.alpha()) - int(q.alpha())));
            if (p.alpha() != 0 && q.alpha() != 0)
                for (auto [u, v] : {std::pair{p.red(), q.red()}, {p.green(), q.green()}, {p.blue(), q.blue()}})
                    largest = std::max(largest, std::abs(int(u) - int(v)));
        }
    return largest;
}
// A PNG of `w` x `h` random samples, written with libpng: colour type,
// depth, a transparent colour (grey, RGB) or palette alphas, interlaced or not.
QByteArray WritePng(int colourType, int depth, bool transparency, bool interlaced, int w, int h, quint32 seed,
                    const QByteArray& given = {})
{
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, [](png_structp p, png_bytep data, std::size_t n) {
        static_cast<QByteArray*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), qsizetype(n));
    }, nullptr);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), depth, colourType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    for (int i = 0; i < (1 << std::min(depth, 8)); ++i)
        palette.push_back({png_byte(i * 37), png_byte(255 - i * 11), png_byte(i * 5)});
    std::vector<png_byte> alphas = {0, 128, 255, 7};
    png_color_16 key{};
    key.gray = png_uint_16((1 << depth) - 1);
    key.red = key.green = key.blue = png_uint_16(depth == 16 ? 0x1234 : 0x12);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    if (transparency)
        png_set_tRNS(png, info, alphas.data(),
                     colourType == PNG_COLOR_TYPE_PALETTE ? std::min(int(alphas.size()), int(palette.size())) : 0, &key);
    png_write_info(png, info);
    const int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    const std::size_t rowBytes = (std::size_t(w) * channels * depth + 7) / 8;
    QByteArray pixels = given.isEmpty() ? RandomBytes(qsizetype(rowBytes) * h, seed) : given;
    // Some pixels take the transparent colour exactly.
    if (transparency && colourType == PNG_COLOR_TYPE_RGB)
        for (int y = 0; y < h; y += 3)
            for (int k = 0; k < 3 * depth / 8; ++k)
                pixels[qsizetype(rowBytes) * y + k] = char(depth == 16 ? (k % 2 ? 0x34 : 0x12) : 0x12);
    std::vector<png_bytep> rows{std::size_t(h)};
    for (int y = 0; y < h; ++y)
        rows[std::size_t(y)] = reinterpret_cast<png_bytep>(pixels.data()) + rowBytes * std::size_t(y);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- Files claiming more than their bytes seem to hold -----------------------

void PutBe16(QByteArray& b, int v)
{
    Put8(b, v >> 8);
    Put8(b, v);
}

// A progressive JPEG made by hand, grey or 4:4:4, every coefficient 0: a DC
// scan of every component whose one code ("no change", one bit) is given
// `dcBytes` bytes (-1: a bit for each block, as the picture needs), then
// `repeats` copies of one AC scan of the first component, its whole band
// ended by end-of-band runs (a few bytes a scan).
QByteArray CraftedJpeg(int w, int h, int components, qsizetype dcBytes, int repeats)
{
    QByteArray j("\xFF\xD8", 2);
    auto segment = [&j](int marker, const QByteArray& body) {
        Put8(j, 0xFF);
        Put8(j, marker);
        PutBe16(j, int(body.size()) + 2);
        j += body;
    };
    segment(0xDB, QByteArray(1, '\0') + QByteArray(64, '\1'));
    QByteArray dc(1, '\x00');  // DC table 0: one code of one bit, category 0
    dc += '\1' + QByteArray(15, '\0') + QByteArray(1, '\0');
    segment(0xC4, dc);
    QByteArray ac(1, '\x10');  // AC table 0: EOB0..EOB14, four bits each
    ac += QByteArray(3, '\0') + '\x0F' + QByteArray(12, '\0');
    for (int r = 0; r < 15; ++r)
        Put8(ac, r << 4);
    segment(0xC4, ac);
    QByteArray sof;
    Put8(sof, 8);
    PutBe16(sof, h);
    PutBe16(sof, w);
    Put8(sof, components);
    for (int c = 1; c <= components; ++c)
        sof += char(c) + QByteArray("\x11\0", 2);
    segment(0xC2, sof);
    const qint64 blocks = qint64((w + 7) / 8) * ((h + 7) / 8);
    QByteArray dcScan;
    Put8(dcScan, components);
    for (int c = 1; c <= components; ++c)
        dcScan += char(c) + QByteArray(1, '\0');
    dcScan += QByteArray(3, '\0');  // Ss 0, Se 0, Ah Al 0
    segment(0xDA, dcScan);
    j += QByteArray(dcBytes < 0 ? (blocks * components + 7) / 8 : dcBytes, '\0');
    // The band of every block, in runs of up to 32767 blocks: code r (four
    // bits) and r bits more give 2^r + those bits.
    QByteArray runs;
    quint32 bits = 0;
    int count = 0;
    auto put = [&](quint32 value, int n) {
        bits = bits << n | value;
        for (count += n; count >= 8; count -= 8) {
            const char byte = char(bits >> (count - 8));
            runs += byte;
            if (byte == '\xFF')
                runs += '\0';
        }
    };
    for (qint64 left = blocks; left > 0;) {
        const int r = std::min(14, int(std::log2(double(left))));
        const qint64 extra = std::min<qint64>(left - (qint64(1) << r), (qint64(1) << r) - 1);
        put(quint32(r), 4);
        put(quint32(extra), r);
        left -= (qint64(1) << r) + extra;
    }
    if (count)
        put((1u << (8 - count)) - 1, 8 - count);
    const QByteArray acScan("\x01\x01\x00\x01\x3F\x00", 6);
    for (int i = 0; i < repeats; ++i) {
        segment(0xDA, acScan);
        j += runs;
    }
    j += QByteArray("\xFF\xD9", 2);
    return j;
}

// A JPEG of one CMYK `ink` (0 no ink, 255 full), with or without the Adobe
// marker: with it, stored inverted as Adobe stores it.
QByteArray CmykJpeg(std::array<int, 4> ink, bool adobe)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    c.write_Adobe_marker = adobe ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    std::array<JSAMPLE, 16 * 4> row;
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = JSAMPLE(adobe ? 255 - ink[i % 4] : ink[i % 4]);
    while (c.next_scanline < c.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(size));
    std::free(out);
    return bytes;
}

// A progressive JPEG of noise, a photo's worth of detail a pixel.
QByteArray NoiseJpeg(int w, int h, bool progressive)
{
    QImage noise(w, h, QImage::Format_RGB32);
    const QByteArray random = RandomBytes(qsizetype(noise.sizeInBytes()), quint32(w * 7 + h));
    std::memcpy(noise.bits(), random.constData(), std::size_t(random.size()));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(progressive);
    writer.write(noise);
    return bytes;
}


// ---- Summing beside the reader ------------------------------------------------

// Pixel bytes with each case the average treats apart: bands of 16 rows of
// noise, of runs of 64 equal pixels, and of rows equal to the one before.
QByteArray Banded(int w, int h, int pixelBytes, int stride, quint32 seed)
{
    QByteArray out = RandomBytes(qsizetype(stride) * h, seed);
    for (int y = 0; y < h; ++y) {
        char* row = out.data() + qsizetype(y) * stride;
        if ((y / 16) % 3 == 1) {
            for (int x = 0; x < w; ++x)
                if (x % 64 != 0)
                    std::memcpy(row + qsizetype(x) * pixelBytes, row + qsizetype(x - x % 64) * pixelBytes,
                                std::size_t(pixelBytes));
        } else if ((y / 16) % 3 == 2) {
            std::memcpy(row, row - stride, std::size_t(stride));
        }
    }
    return out;
}

QImage BandedImage(int w, int h, QImage::Format format, quint32 seed)
{
    QImage image(w, h, format);
    const QByteArray bytes = Banded(w, h, image.depth() / 8, int(image.bytesPerLine()), seed);
    std::memcpy(image.bits(), bytes.constData(), std::size_t(bytes.size()));
    return image;
}

QByteArray Encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// 8-bit indices run-length coded as BMP stores them (rows bottom-up as
// given): runs of up to 255, and `skipped` rows from `skipFrom` jumped over
// with one delta (left blank).
QByteArray Rle8(const QByteArray& indices, int w, int h, int skipFrom, int skipped)
{
    QByteArray out;
    for (int y = 0; y < h; ++y) {
        if (y == skipFrom) {
            out += QByteArray("\x00\x02\x00", 3) + char(skipped);
            y += skipped - 1;
            continue;
        }
        const char* row = indices.constData() + qsizetype(y) * w;
        for (int x = 0; x < w;) {
            int n = 1;
            while (x + n < w && n < 255 && row[x + n] == row[x])
                ++n;
            out += char(n);
            out += row[x];
            x += n;
        }
        out += QByteArray("\x00\x00", 2);
    }
    return out + QByteArray("\x00\x01", 2);
}

// Restores the choice of threads when a test ends.
}  // namespace

class TestDecode : public QObject {
    Q_OBJECT
private slots:
    void fixtures_data();
    void fixtures();
    void generated_data();
    void generated();
    void iconMasks_data();
    void iconMasks();
    void programIcons();
    void bestEntry();
    void iconEntriesDecoded_data();
    void iconEntriesDecoded();
    void iconCancelledBetweenRows();
    void largePngEntryAverages();
    void mislabelled();
    void orientations_data();
    void orientations();
    void badInput_data();
    void badInput();
    void largePictures();
    void oddWidthPcx_data();
    void oddWidthPcx();
    void reducedPng_data();
    void reducedPng();
    void deepAlphaIconSizes_data();
    void deepAlphaIconSizes();
    void askedSides_data();
    void askedSides();
    void reducedJpeg();
    void framedJpegAtOddSizes_data();
    void framedJpegAtOddSizes();
    void interlacedPng_data();
    void interlacedPng();
    void rowReaders_data();
    void rowReaders();
    void reducedRows_data();
    void reducedRows();
    void halfCoverage_data();
    void halfCoverage();
    void decodedOnce();
    void claimsAgainstData_data();
    void claimsAgainstData();
    void cancelMidway_data();
    void cancelMidway();
    void cmykJpeg_data();
    void cmykJpeg();
    void besideTheReader_data();
    void besideTheReader();
    void cancelledBesideTheReader();
};

// Files made by ImageMagick and cjpeg (tests/data/make_fixtures.sh).
void TestDecode::fixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Pattern>("pattern");
    QTest::addColumn<int>("tolerance");
    auto row = [](const char* file, Pattern p, int tolerance = 0) {
        QTest::newRow(file) << QString::fromLatin1(file) << p << tolerance;
    };
    row("png_palette.png", Pattern::Colour);
    row("png_grey_palette.png", Pattern::Grey);
    row("png_grey.png", Pattern::Grey);
    row("png_rgb.png", Pattern::Colour);
    row("png_rgb16.png", Pattern::Colour);
    row("png_rgba.png", Pattern::ColourAlpha);
    row("png_rgba16.png", Pattern::ColourAlpha);
    row("png_interlaced.png", Pattern::Colour);
    row("jpeg_baseline.jpg", Pattern::Colour, 12);
    row("jpeg_progressive.jpg", Pattern::Colour, 24);
    row("jpeg_grey.jpg", Pattern::Grey, 6);
    row("jpeg_ycck.jpg", Pattern::Colour, 24);  // CMYK stored as YCCK
    row("jpeg_exif6.jpg", Pattern::Colour, 12);  // stored turned a quarter; EXIF turns it back
    row("gif_static.gif", Pattern::Colour);
    row("gif_transparent.gif", Pattern::ColourAlpha);
    row("gif_animated.gif", Pattern::Colour);    // the first frame (the second is yellow)
    row("tiff_lzw.tif", Pattern::Colour);
    row("tiff_deflate.tif", Pattern::Colour);
    row("tiff_packbits.tif", Pattern::Colour);
    row("tiff_rgb16.tif", Pattern::Colour);
    row("tiff_cmyk.tif", Pattern::Colour, 2);
    row("tiff_alpha.tif", Pattern::ColourAlpha);
    row("tiff_two_pages.tif", Pattern::Colour);  // the first page (the second is yellow)
    row("bmp_1bit.bmp", Pattern::Mono);
    row("bmp_4bit.bmp", Pattern::Colour);
    row("bmp_8bit.bmp", Pattern::Colour);
    row("bmp_rle8.bmp", Pattern::Colour);
    row("bmp_24bit.bmp", Pattern::Colour);
    row("bmp_32bit_alpha.bmp", Pattern::ColourAlpha);
    row("pcx_8bit.pcx", Pattern::Colour);
    row("pcx_24bit.pcx", Pattern::Colour);
    row("ico_32bit.ico", Pattern::ColourAlpha);
    row("cur_32bit.cur", Pattern::ColourAlpha);
}

void TestDecode::fixtures()
{
    QFETCH(QString, file);
    QFETCH(Pattern, pattern);
    QFETCH(int, tolerance);
    const QByteArray bytes = ReadData(QStringLiteral("valid/") + file);
    QVERIFY2(!bytes.isEmpty(), qPrintable(file));
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QVERIFY(picture.error.isEmpty());
    QString why;
    QVERIFY2(Matches(picture.image, pattern, tolerance, &why), qPrintable(why));
}

// Variants made by the code above.
void TestDecode::generated_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Pattern>("pattern");
    QTest::newRow("bmp 1 bit") << MakeBmp(BmpKind::Mono1) << Pattern::Mono;
    QTest::newRow("bmp 4 bit") << MakeBmp(BmpKind::Pal4) << Pattern::Colour;
    QTest::newRow("bmp 8 bit") << MakeBmp(BmpKind::Pal8) << Pattern::Colour;
    QTest::newRow("bmp rle4") << MakeBmp(BmpKind::Rle4) << Pattern::Colour;
    QTest::newRow("bmp rle8") << MakeBmp(BmpKind::Rle8) << Pattern::Colour;
    QTest::newRow("bmp 16 bit 555") << MakeBmp(BmpKind::Rgb555) << Pattern::Colour;
    QTest::newRow("bmp 16 bit 565 bitfields") << MakeBmp(BmpKind::Rgb565) << Pattern::Colour;
    QTest::newRow("bmp 24 bit") << MakeBmp(BmpKind::Rgb24) << Pattern::Colour;
    QTest::newRow("bmp 32 bit") << MakeBmp(BmpKind::Rgb32) << Pattern::Colour;
    QTest::newRow("bmp 32 bit alpha bitfields") << MakeBmp(BmpKind::Argb32) << Pattern::ColourAlpha;
    QTest::newRow("bmp 24 bit top-down") << MakeBmp(BmpKind::Rgb24, true) << Pattern::Colour;
    QTest::newRow("bmp 8 bit top-down") << MakeBmp(BmpKind::Pal8, true) << Pattern::Colour;
    QTest::newRow("pcx 1 bit") << MakePcx(PcxKind::Mono1) << Pattern::Mono;
    QTest::newRow("pcx 4 bit one plane") << MakePcx(PcxKind::Packed4) << Pattern::Colour;
    QTest::newRow("pcx 4 bit four planes") << MakePcx(PcxKind::Planes4) << Pattern::Colour;
    QTest::newRow("pcx 8 bit end palette") << MakePcx(PcxKind::Pal8) << Pattern::Colour;
    QTest::newRow("pcx 24 bit three planes") << MakePcx(PcxKind::Rgb24) << Pattern::Colour;
    QTest::newRow("pcx 24 bit not encoded") << MakePcx(PcxKind::Rgb24Raw) << Pattern::Colour;
    QTest::newRow("pcx 32 bit four planes") << MakePcx(PcxKind::Rgba32) << Pattern::ColourAlpha;
    for (int bpp : {1, 4, 8, 24, 32}) {
        const QByteArray ico = MakeIcon({{kW, kH, bpp, MakeDib(kW, kH, bpp, false)}});
        QTest::newRow(qPrintable(QStringLiteral("ico %1 bit").arg(bpp))) << ico << (bpp == 1 ? Pattern::Mono : Pattern::Colour);
    }
    {
        QImage image(kW, kH, QImage::Format_ARGB32);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                image.setPixel(x, y, Expected(Pattern::ColourAlpha, QuadrantOf(x, y)));
        QTest::newRow("ico png entry") << MakeIcon({{kW, kH, 32, Encode(image, "PNG")}}) << Pattern::ColourAlpha;
    }
    QTest::newRow("cur 8 bit") << MakeIcon({{kW, kH, 8, MakeDib(kW, kH, 8, false)}}, 2) << Pattern::Colour;
}

void TestDecode::generated()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Pattern, pattern);
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QString why;
    QVERIFY2(Matches(picture.image, pattern, 0, &why), qPrintable(why));
}

// Entries below 32 bits: the AND mask alone makes the bottom-right quadrant
// transparent (its pixels are white). Qt 6.4's own ICO reader would keep the
// 24-bit one opaque.
void TestDecode::iconMasks_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Pattern>("opaque");  // the pattern outside the masked quadrant
    for (int bpp : {1, 4, 8, 24}) {
        QTest::newRow(qPrintable(QStringLiteral("%1 bit").arg(bpp)))
            << MakeIcon({{kW, kH, bpp, MakeDib(kW, kH, bpp, true)}}) << (bpp == 1 ? Pattern::Mono : Pattern::Colour);
        QTest::newRow(qPrintable(QStringLiteral("%1 bit, planes and depth 0 in the directory").arg(bpp)))
            << MakeIcon({{kW, kH, bpp, MakeDib(kW, kH, bpp, true)}}, 1, true)
            << (bpp == 1 ? Pattern::Mono : Pattern::Colour);
    }
    QTest::newRow("32 bit alpha") << MakeIcon({{kW, kH, 32, MakeDib(kW, kH, 32, true)}}) << Pattern::Colour;
    QTest::newRow("32 bit, alpha all zero: the mask") << MakeIcon({{kW, kH, 32, MakeDib(kW, kH, 32, true, true)}})
                                                     << Pattern::Colour;
    QTest::newRow("cursor 24 bit") << MakeIcon({{kW, kH, 24, MakeDib(kW, kH, 24, true)}}, 2) << Pattern::Colour;
}

void TestDecode::iconMasks()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Pattern, opaque);
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    const QImage& image = picture.image;
    QCOMPARE(image.format(), QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(image.size(), QSize(kW, kH));
    for (int q = 0; q < 3; ++q)
        QCOMPARE(Hex(image.pixel(kCentres[q])), Hex(Expected(opaque, q)));
    QCOMPARE(qAlpha(image.pixel(kCentres[3])), 0);
    // Every pixel of the masked quadrant, and none outside it.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            QCOMPARE(qAlpha(image.pixel(x, y)) == 0, QuadrantOf(x, y) == 3);
}

// The program's own three icon forms: directory entries with
// wPlanes 0 and wBitCount 0, 24-bit pixels and a 1-bit AND mask.
void TestDecode::programIcons()
{
    auto pixels = [](int n) {
        // Top-left cell red, top-right green, bottom-left blue, the rest grey.
        ByteBuffer p(std::size_t(3 * n * n), 0x80);
        auto set = [&](int x, int y, std::array<std::uint8_t, 3> bgr) {
            std::copy(bgr.begin(), bgr.end(), p.begin() + 3 * (n * (n - 1 - y) + x));
        };
        set(0, 0, {0, 0, 255});
        set(n - 1, 0, {0, 255, 0});
        set(0, n - 1, {255, 0, 0});
        return p;
    };
    auto check = [](const QImage& image, int n) {
        QCOMPARE(image.size(), QSize(n, n));
        QCOMPARE(Hex(image.pixel(0, 0)), Hex(0xFFFF0000));
        QCOMPARE(Hex(image.pixel(n - 1, 0)), Hex(0xFF00FF00));
        QCOMPARE(Hex(image.pixel(0, n - 1)), Hex(0xFF0000FF));
        // The cells made transparent: (1, 0), (n-1, n-1) and, in 32x32 icons, (16, 5).
        QCOMPARE(qAlpha(image.pixel(1, 0)), 0);
        QCOMPARE(qAlpha(image.pixel(n - 1, n - 1)), 0);
        if (n == 32)
            QCOMPARE(qAlpha(image.pixel(16, 5)), 0);
        QCOMPARE(Hex(image.pixel(2, 0)), Hex(0xFF808080));
        int transparent = 0;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                transparent += qAlpha(image.pixel(x, y)) == 0;
        QCOMPARE(transparent, n == 32 ? 3 : 2);
    };
    ByteBuffer icons[2];
    for (int i = 0; i < 2; ++i) {
        const int n = i ? 32 : 16;
        ByteBuffer icon = MakeSingleIcon(n, pixels(n));
        QVERIFY(SetMaskBit(icon, n, 1, 0, true));
        QVERIFY(SetMaskBit(icon, n, n - 1, n - 1, true));
        if (n == 32)
            QVERIFY(SetMaskBit(icon, n, 16, 5, true));
        QCOMPARE(int(icon[10]), 0);  // wPlanes 0
        QCOMPARE(int(icon[12]), 0);  // wBitCount 0
        const Picture picture = DecodePicture(ToQByteArray(icon));
        QVERIFY2(!picture.isNull(), qPrintable(picture.error));
        QCOMPARE(picture.images.size(), 1);
        QCOMPARE(picture.depths.value(0), 24);
        check(picture.image, n);
        if (QTest::currentTestFailed())
            return;
        icons[i] = icon;
    }
    const ByteBuffer both = SpliceIntoBothIcon(MakeBothIcon(pixels(16), pixels(32)), icons[0], icons[1]);
    QCOMPARE(both.size(), icon_layout::kTemplateBothSize);
    const Picture picture = DecodePicture(ToQByteArray(both));
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.images.size(), 2);
    check(picture.bestFor(QSize(16, 16)), 16);
    check(picture.bestFor(QSize(32, 32)), 32);
    check(picture.image, 32);  // at its own size: the largest
}

// Exact size, else the smallest larger, else the largest; among equal sizes the deepest.
void TestDecode::bestEntry()
{
    const QRgb c16x4 = 0xFF110000, c16x32 = 0xFF220000, c32x8 = 0xFF330000, c48x32 = 0xFF440000, c256 = 0xFF550000;
    const QByteArray ico = MakeIcon({{16, 16, 4, MakeDib(16, 16, 4, false, false, c16x4)},
                                     {16, 16, 32, MakeDib(16, 16, 32, false, false, c16x32)},
                                     {32, 32, 8, MakeDib(32, 32, 8, false, false, c32x8)},
                                     {48, 48, 32, MakeDib(48, 48, 32, false, false, c48x32)},
                                     {0, 0, 32, Encode(Solid(256, 256, c256), "PNG")}});
    const Picture picture = DecodePicture(ico);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.images.size(), 5);
    QCOMPARE(picture.depths, (QList<int>{4, 32, 8, 32, 32}));
    auto colourFor = [&](int n) { return Hex(picture.bestFor(QSize(n, n)).pixel(0, 0)); };
    QCOMPARE(colourFor(16), Hex(c16x32));   // exact, the deeper of two
    QCOMPARE(colourFor(32), Hex(c32x8));    // exact
    QCOMPARE(colourFor(24), Hex(c32x8));    // the smallest larger
    QCOMPARE(colourFor(84), Hex(c256));     // the source previews
    QCOMPARE(colourFor(8), Hex(c16x32));
    QCOMPARE(colourFor(300), Hex(c256));    // none larger: the largest
    QCOMPARE(Hex(picture.image.pixel(0, 0)), Hex(c256));
    QCOMPARE(picture.image.size(), QSize(256, 256));
    // A decode that wants no preview still holds every entry drawn whole.
    DecodeOptions averagesOnly;
    averagesOnly.preview = false;
    const Picture noPreview = DecodePicture(ico, averagesOnly);
    QVERIFY2(!noPreview.isNull(), qPrintable(noPreview.error));
    QCOMPARE(noPreview.images, picture.images);
    QCOMPARE(noPreview.image, picture.image);

    // A 16x16 conversion of it draws the hand-drawn 16x16 image.
    Canvas canvas(nullptr, QStringLiteral("icon"), QPoint(0, 0), QSize(16, 16));
    canvas.drawPicture(picture, 0, 0, 16, 16);
    QCOMPARE(Hex(canvas.image().pixel(8, 8)), Hex(c16x32));

    // Other pictures have one image whatever the size.
    const Picture png = DecodePicture(Encode(Solid(5, 7, 0xFF123456), "PNG"));
    QCOMPARE(png.bestFor(QSize(16, 16)).size(), QSize(5, 7));
    QVERIFY(png.images.isEmpty());
}

// Only the entries drawn are decoded (each icon side's, the preview's, the
// largest), however many entries share their data, and the progress goes
// through them to the whole.
void TestDecode::iconEntriesDecoded_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("decoded");  // entries decoded
    QTest::addColumn<QSize>("fullSize");
    QImage noise(256, 256, QImage::Format_ARGB32);
    QRandomGenerator(4).fillRange(reinterpret_cast<quint32*>(noise.bits()), noise.sizeInBytes() / 4);
    // 8000 entries pointing at one 256 x 256 PNG: one decode, not 8000.
    QTest::newRow("8000 entries, one PNG") << SharedIcon(8000, FastPng(noise)) << 1 << QSize(256, 256);
    // 1024 entries sharing one 512 x 512 DIB.
    QTest::newRow("1024 entries, one DIB") << SharedIcon(1024, MakeDib(512, 512, 32, false)) << 1 << QSize(512, 512);
    // An honest icon of every size up to 1024: the 512 is drawn nowhere.
    QList<IconImage> every;
    for (int n : {16, 24, 32, 48, 64, 128, 256})
        every.append({n, n, 32, MakeDib(n, n, 32, true)});
    for (int n : {512, 1024})
        every.append({0, 0, 32, FastPng(LargeQuadrants(n, n, QImage::Format_RGB32))});
    QTest::newRow("every size up to 1024") << MakeIcon(every) << 8 << QSize(1024, 1024);
}

void TestDecode::iconEntriesDecoded()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, decoded);
    QFETCH(QSize, fullSize);
    DecodeControl control;
    const Picture picture = DecodePicture(bytes, {.control = &control});
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.fullSize, fullSize);
    QCOMPARE(picture.sizes.size(), picture.images.size());
    QCOMPARE(picture.depths.size(), picture.images.size());
    QCOMPARE(int(std::count_if(picture.images.begin(), picture.images.end(), [](const QImage& i) { return !i.isNull(); })),
             decoded);
    QCOMPARE(control.done.load(), DecodeControl::kWhole);
    for (int side : kIconSides)
        QVERIFY(!picture.bestFor(QSize(side, side)).isNull());
}

// 取消 between the rows of an entry: the decode stops there, its progress no
// further than where 取消 was seen.
void TestDecode::iconCancelledBetweenRows()
{
    const QByteArray bytes = MakeIcon({{0, 0, 32, MakeDib(1024, 1024, 32, false)}, {0, 0, 32, MakeDib(512, 512, 32, false)}});
    const QString wrong = CancelledAtFirstProgress(bytes, 10);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

// A PNG entry larger than the grid keeps its own size, and its exact averages
// are drawn at the icon sides it is chosen for (not its preview scaled again).
void TestDecode::largePngEntryAverages()
{
    QImage full(1024, 1024, QImage::Format_ARGB32);
    QRandomGenerator(9).fillRange(reinterpret_cast<quint32*>(full.bits()), full.sizeInBytes() / 4);
    const Picture picture = DecodePicture(MakeIcon({{0, 0, 32, FastPng(full)}, {16, 16, 32, MakeDib(16, 16, 32, false)}}));
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.fullSize, QSize(1024, 1024));
    QCOMPARE(picture.sizes, (QList<QSize>{QSize(1024, 1024), QSize(16, 16)}));
    QCOMPARE(picture.image.size(), QSize(kGridSide, kGridSide));
    for (int side : {256, 128, 32}) {
        const QImage best = picture.bestFor(QSize(side, side));
        QCOMPARE(LargestDifference(best, ReferenceAverage(full, QSize(side, side))), 0);
    }
    QCOMPARE(picture.bestFor(QSize(16, 16)).size(), QSize(16, 16));  // its own 16 x 16 entry
}

// The format comes from the bytes, never the name.
void TestDecode::mislabelled()
{
    const Picture named = DecodePicture(ReadData(QStringLiteral("valid/png_named.bmp")));
    QVERIFY2(!named.isNull(), qPrintable(named.error));
    QCOMPARE(named.format, QByteArray("png"));
    QString why;
    QVERIFY2(Matches(named.image, Pattern::Colour, 0, &why), qPrintable(why));
    const Picture jpeg = DecodePicture(ReadData(QStringLiteral("valid/jpeg_baseline.jpg")));
    QCOMPARE(jpeg.format, QByteArray("jpeg"));
}

// Every EXIF orientation: the file stores the picture turned or mirrored, and
// the tag says how to show it; the decoded picture is upright.
void TestDecode::orientations_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QSize>("size");
    // At the fixture size, and large enough to be decoded reduced (16-bit).
    for (int o = 1; o <= 8; ++o) {
        QTest::newRow(qPrintable(QString::number(o))) << o << QSize(kW, kH);
        QTest::newRow(qPrintable(QStringLiteral("%1 reduced").arg(o))) << o << QSize(1536, 1024);
    }
}

void TestDecode::orientations()
{
    QFETCH(int, orientation);
    QFETCH(QSize, size);
    QImage upright(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            upright.setPixel(x, y, kColours[QuadrantOf(x, y, size.width(), size.height())]);
    // The stored picture: the tag's operation undone.
    QImage stored;
    switch (orientation) {
    case 1: stored = upright; break;
    case 2: stored = upright.mirrored(true, false); break;
    case 3: stored = upright.transformed(QTransform().rotate(180)); break;
    case 4: stored = upright.mirrored(false, true); break;
    case 5: stored = upright.mirrored(true, false).transformed(QTransform().rotate(-90)); break;
    case 6: stored = upright.transformed(QTransform().rotate(-90)); break;
    case 7: stored = upright.mirrored(true, false).transformed(QTransform().rotate(90)); break;
    case 8: stored = upright.transformed(QTransform().rotate(90)); break;
    }
    QByteArray jpeg = Encode(stored, "JPG");
    QByteArray tiff("MM\0*", 4);  // big-endian, to read the other byte order too
    tiff += QByteArray("\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 14);
    tiff += char(0);
    tiff += char(orientation);
    tiff += QByteArray("\0\0\0\0\0\0", 6);
    const QByteArray app1 = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1", 2);
    segment += char((app1.size() + 2) >> 8);
    segment += char((app1.size() + 2) & 0xFF);
    jpeg.insert(2, segment + app1);
    const Picture picture = DecodePicture(jpeg);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.fullSize, size);
    if (size != QSize(kW, kH)) {
        const QSize r = ReducedDecodeSize(size);
        QCOMPARE(picture.image.size(), r);
        QCOMPARE(picture.image.format(), QImage::Format_RGB32);
        for (int q = 0; q < 4; ++q) {
            const QRgb got = picture.image.pixel(r.width() * (q % 2 ? 3 : 1) / 4, r.height() * (q / 2 ? 3 : 1) / 4);
            for (int shift : {0, 8, 16})
                QVERIFY2(std::abs(int((got >> shift) & 0xFF) - int((kColours[q] >> shift) & 0xFF)) <= 24,
                         qPrintable(QStringLiteral("quadrant %1: %2").arg(q).arg(Hex(got))));
        }
        return;
    }
    QString why;
    QVERIFY2(Matches(picture.image, Pattern::Colour, 24, &why), qPrintable(why));
}

void TestDecode::badInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    auto cut = [](const QByteArray& b, double keep) { return b.left(qsizetype(b.size() * keep)); };
    auto file = [](const char* name) { return ReadData(QStringLiteral("valid/") + QLatin1String(name)); };
    auto patched = [](QByteArray b, int at, const QByteArray& with) { return b.replace(at, with.size(), with); };

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("This is not a picture at all.\n");
    QTest::newRow("zeros") << QByteArray(4096, '\0');
    QTest::newRow("just BM") << QByteArray("BM");

    // BMP: Qt would give a black picture without an error for missing pixels.
    const QByteArray bmp24 = MakeBmp(BmpKind::Rgb24);
    QTest::newRow("bmp pixel data missing") << bmp24.left(54);
    QTest::newRow("bmp pixel data short") << cut(bmp24, 0.6);
    QTest::newRow("bmp rle8 short") << cut(MakeBmp(BmpKind::Rle8), 0.7);
    QTest::newRow("bmp rle4 short") << cut(MakeBmp(BmpKind::Rle4), 0.7);
    QTest::newRow("bmp header short") << bmp24.left(20);
    QTest::newRow("bmp bad header size") << patched(bmp24, 14, QByteArray("\x07\0\0\0", 4));
    QTest::newRow("bmp 60000 x 60000") << patched(bmp24, 18, QByteArray("\x60\xEA\0\0\x60\xEA\0\0", 8));
    QTest::newRow("bmp offset past the end") << patched(bmp24, 10, QByteArray("\xFF\xFF\0\0", 4));

    // PNG
    const QByteArray png = file("png_rgb.png");
    QTest::newRow("png cut") << cut(png, 0.6);
    QTest::newRow("png header only") << png.left(33);
    QTest::newRow("png 60000 x 60000") << patched(png, 16, QByteArray("\0\0\xEA\x60\0\0\xEA\x60", 8));
    QTest::newRow("png bad crc") << patched(png, 29, QByteArray("\xDE\xAD", 2));
    // One bit of the image data flipped, half way into the first IDAT: its
    // CRC-32 tells (the reader does not compute the inflated stream's Adler-32).
    {
        QByteArray flipped = png;
        const qsizetype idat = flipped.indexOf("IDAT");
        const quint32 length = quint32(quint8(flipped[idat - 4])) << 24 | quint32(quint8(flipped[idat - 3])) << 16 |
                               quint32(quint8(flipped[idat - 2])) << 8 | quint32(quint8(flipped[idat - 1]));
        flipped[idat + 4 + qsizetype(length / 2)] = char(flipped[idat + 4 + qsizetype(length / 2)] ^ 0x10);
        QTest::newRow("png image data flipped") << flipped;
    }

    // JPEG
    const QByteArray jpeg = file("jpeg_baseline.jpg");
    QTest::newRow("jpeg cut") << cut(jpeg, 0.7);
    QTest::newRow("jpeg header only") << jpeg.left(200);
    QTest::newRow("jpeg just SOI") << QByteArray("\xFF\xD8\xFF", 3);
    {
        // A tiny file claiming 60000 x 60000.
        QByteArray bomb = jpeg;
        const qsizetype sof = bomb.indexOf("\xFF\xC0");
        bomb.replace(sof + 5, 4, QByteArray("\xEA\x60\xEA\x60", 4));
        QTest::newRow("jpeg 60000 x 60000") << bomb;
        QByteArray progressive = file("jpeg_progressive.jpg");
        const qsizetype sof2 = progressive.indexOf("\xFF\xC2");
        progressive.replace(sof2 + 5, 4, QByteArray("\xEA\x60\xEA\x60", 4));
        QTest::newRow("jpeg progressive 60000 x 60000") << progressive;
    }

    // GIF
    const QByteArray gif = file("gif_static.gif");
    QTest::newRow("gif cut") << cut(gif, 0.5);
    QTest::newRow("gif header only") << gif.left(13);

    // TIFF
    const QByteArray tiff = file("tiff_lzw.tif");
    QTest::newRow("tiff cut") << cut(tiff, 0.3);
    QTest::newRow("tiff header only") << tiff.left(8);
    {
        // A minimal TIFF that claims 60000 x 60000 (one IFD: width, height, bits, strips).
        QByteArray t("II*\0", 4);
        Put32(t, 8);
        Put16(t, 4);
        auto tag = [&](int id, int type, int count, qint64 value) {
            Put16(t, id);
            Put16(t, type);
            Put32(t, count);
            Put32(t, value);
        };
        tag(256, 4, 1, 60000);
        tag(257, 4, 1, 60000);
        tag(258, 3, 1, 8);
        tag(273, 4, 1, 8);
        Put32(t, 0);
        QTest::newRow("tiff 60000 x 60000") << t;
    }
    {
        // A 32 x 24 RGB TIFF whose one strip lies past the end of the file.
        QByteArray t("II*\0", 4);
        Put32(t, 8);
        Put16(t, 8);
        auto tag = [&](int id, int type, int count, qint64 value) {
            Put16(t, id);
            Put16(t, type);
            Put32(t, count);
            Put32(t, value);
        };
        tag(256, 4, 1, kW);
        tag(257, 4, 1, kH);
        tag(258, 3, 1, 8);       // 8 bits a sample (all three, as one value)
        tag(262, 3, 1, 1);       // black is zero
        tag(273, 4, 1, 100000);  // strip offset
        tag(277, 3, 1, 1);       // one sample a pixel
        tag(278, 4, 1, kH);      // rows per strip
        tag(279, 4, 1, kW * kH); // strip byte count
        Put32(t, 0);
        QTest::newRow("tiff strip past the end") << t;
        QByteArray inside = t;
        inside.replace(8 + 2 + 4 * 12 + 8, 4, QByteArray("\xA0\0\0\0", 4));  // the strip at 160...
        inside.append(QByteArray(200 - inside.size(), '\x55'));              // ...of 768 bytes, 40 there
        QTest::newRow("tiff strip cut") << inside;
    }

    // PCX
    const QByteArray pcx = MakePcx(PcxKind::Rgb24);
    QTest::newRow("pcx cut") << cut(pcx, 0.8);
    QTest::newRow("pcx header only") << pcx.left(128);
    QTest::newRow("pcx header short") << pcx.left(60);
    QTest::newRow("pcx 65535 x 65535") << patched(pcx, 8, QByteArray("\xFF\xFF\xFF\xFF", 4));
    QTest::newRow("pcx line too short") << patched(pcx, 66, QByteArray("\x02\0", 2));
    QTest::newRow("pcx 8 bit in 2 planes") << patched(pcx, 65, QByteArray("\x02", 1));
    QTest::newRow("pcx xmax below xmin") << patched(pcx, 4, QByteArray("\x10\0", 2)).replace(8, 2, QByteArray("\x05\0", 2));
    QTest::newRow("pcx unencoded short") << cut(MakePcx(PcxKind::Rgb24Raw), 0.9);

    // ICO and CUR
    const QByteArray ico = MakeIcon({{kW, kH, 24, MakeDib(kW, kH, 24, true)}});
    QTest::newRow("ico entry offset past the end") << patched(ico, 18, QByteArray("\x00\x00\x01\x00", 4));
    QTest::newRow("ico entry offset inside the directory") << patched(ico, 18, QByteArray("\x02\0\0\0", 4));
    QTest::newRow("ico entry cut") << cut(ico, 0.7);
    QTest::newRow("ico mask cut") << ico.left(ico.size() - 10);
    QTest::newRow("ico directory only") << ico.left(22);
    QTest::newRow("ico no images") << QByteArray("\0\0\1\0\0\0", 6);
    QTest::newRow("ico 65535 images in a small file") << patched(ico, 4, QByteArray("\xFF\xFF", 2));
    QTest::newRow("ico bad depth") << patched(ico, 22 + 14, QByteArray("\x07\0", 2));
    QTest::newRow("ico huge entry") << patched(ico, 22 + 4, QByteArray("\0\0\1\0\0\0\2\0", 8));
    QTest::newRow("ico png entry cut")
        << cut(MakeIcon({{kW, kH, 32, Encode(Solid(kW, kH, 0xFF00FF00), "PNG")}}), 0.8);
    QTest::newRow("ico second entry damaged")
        << patched(MakeIcon({{16, 16, 24, MakeDib(16, 16, 24, true)}, {kW, kH, 24, MakeDib(kW, kH, 24, true)}}), 34,
                   QByteArray("\xFF\xFF\0\0", 4));
    QTest::newRow("cur cut") << cut(MakeIcon({{kW, kH, 8, MakeDib(kW, kH, 8, true)}}, 2), 0.5);
}

// Refused, with a reason, drawing nothing, and before anything the size of
// the claimed picture is allocated: the peak resident size grows by less than
// 32 MiB (a 60000 x 60000 claim would need gigabytes). How fast refusals are
// is measured by bench_decode, not here.
void TestDecode::badInput()
{
    QFETCH(QByteArray, bytes);
    const qint64 idle = ResetPeakKb();
    const Picture picture = DecodePicture(bytes);
    if (idle >= 0) {
        const qint64 grown = StatusKb("VmHWM:") - idle;
        QVERIFY2(grown < 32 * 1024, qPrintable(QStringLiteral("%1 KiB above the start").arg(grown)));
    }
    QVERIFY(picture.isNull());
    QVERIFY(picture.images.isEmpty());
    QVERIFY(!picture.error.isEmpty());
    QVERIFY2(picture.error.size() < 60, qPrintable(picture.error));
    QVERIFY(picture.bestFor(QSize(16, 16)).isNull());

    Canvas canvas(nullptr, QStringLiteral("icon"), QPoint(0, 0), QSize(16, 16));
    canvas.setBackColour(0x00FF00FF);
    const QImage before = canvas.image();
    canvas.drawPicture(picture, 0, 0, 16, 16);
    QCOMPARE(canvas.image(), before);
}

// Beyond Qt's default 128 MB allocation limit, and reduced decoding.
void TestDecode::largePictures()
{
    // A 16384 x 16384 PNG converts: read row by row into a reduced image.
    const QByteArray big = FastPng(LargeQuadrants(16384, 16384, QImage::Format_RGB32));
    QVERIFY(big.size() > 0);
    const Picture picture = DecodePicture(big);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.fullSize, QSize(16384, 16384));
    QCOMPARE(picture.image.size(), QSize(kGridSide, kGridSide));
    Canvas canvas(nullptr, QStringLiteral("icon"), QPoint(0, 0), QSize(32, 32));
    canvas.drawPicture(picture, 0, 0, 32, 32);
    for (int q = 0; q < 4; ++q)
        QCOMPARE(Hex(canvas.image().pixel(q % 2 ? 24 : 8, q / 2 ? 24 : 8)), Hex(kColours[q]));

    // Every PNG that is not interlaced shrinks while it is read, palette ones
    // too (with the reader of png_reader.h).
    const QImage palette = LargeQuadrants(8000, 6000, QImage::Format_Indexed8);
    const Picture reduced = DecodePicture(FastPng(palette));
    QVERIFY2(!reduced.isNull(), qPrintable(reduced.error));
    QCOMPARE(reduced.fullSize, QSize(8000, 6000));
    QCOMPARE(reduced.image.size(), QSize(768, 576));
    const QSize r = reduced.image.size();
    QCOMPARE(Hex(reduced.image.pixel(r.width() / 4, r.height() / 4)), Hex(kColours[0]));
    QCOMPARE(Hex(reduced.image.pixel(r.width() * 3 / 4, r.height() * 3 / 4)), Hex(kColours[3]));

    // An uncompressed BMP is read row by row from its bytes: 8000 x 6000
    // would be 192 MB of pixels decoded whole.
    const Picture bmp = DecodePicture(Encode(palette, "BMP"));
    QVERIFY2(!bmp.isNull(), qPrintable(bmp.error));
    QCOMPARE(bmp.fullSize, QSize(8000, 6000));
    QCOMPARE(bmp.image.size(), ReducedDecodeSize(QSize(8000, 6000)));
    const QSize b = bmp.image.size();
    QCOMPARE(Hex(bmp.image.pixel(b.width() - 1, b.height() - 1)), Hex(kColours[3]));
    QCOMPARE(Hex(bmp.image.pixel(0, 0)), Hex(kColours[0]));
    // Row by row, memory does not limit the size: 20000 x 20000 (400 MP, 1-bit,
    // 50 MB of file) would be 1.6 GB decoded whole.
    QImage mono(20000, 20000, QImage::Format_Mono);
    mono.setColorTable({kColours[2], kColours[1]});
    mono.fill(0);
    QByteArray huge = Encode(mono, "BMP");
    mono = QImage();
    QVERIFY(huge.size() > 50000000);
    const Picture beyond = DecodePicture(huge);
    QVERIFY2(!beyond.isNull(), qPrintable(beyond.error));
    QCOMPARE(beyond.fullSize, QSize(20000, 20000));
    QCOMPARE(Hex(beyond.image.pixel(100, 100)), Hex(kColours[2]));
    // Claiming as much in a file that does not hold it is refused.
    huge.truncate(huge.size() / 2);
    QVERIFY(DecodePicture(huge).isNull());

    // A JPEG decodes at full scale into the average.
    QImage photo(4096, 2048, QImage::Format_RGB32);
    photo.fill(0xFF2060A0);
    const Picture jpeg = DecodePicture(Encode(photo, "JPG"));
    QVERIFY2(!jpeg.isNull(), qPrintable(jpeg.error));
    QCOMPARE(jpeg.fullSize, QSize(4096, 2048));
    QCOMPARE(jpeg.image.size(), QSize(768, 384));
    // A 24 MP progressive JPEG with a photo's detail holds its coefficients
    // (at most 6 bytes a pixel, 4:4:4) and little more.
    const QByteArray noisy = NoiseJpeg(6000, 4000, true);
    const qint64 idle = ResetPeakKb();
    const Picture progressive = DecodePicture(noisy);
    QVERIFY2(!progressive.isNull(), qPrintable(progressive.error));
    QCOMPARE(progressive.fullSize, QSize(6000, 4000));
    if (idle >= 0) {
        const qint64 grown = StatusKb("VmHWM:") - idle;
        QVERIFY2(grown < (6000 * 4000 * 6ll >> 10) + 16 * 1024, qPrintable(QStringLiteral("%1 KiB above the start").arg(grown)));
    }

    // A JPEG wider than 16384 converts too: JPEG sides are held to 65535 only.
    QImage wide(20000, 1000, QImage::Format_RGB32);
    for (int y = 0; y < wide.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(wide.scanLine(y));
        std::fill(line, line + 10000, kColours[0]);
        std::fill(line + 10000, line + 20000, kColours[2]);
    }
    const Picture panorama = DecodePicture(Encode(wide, "JPG"));
    wide = QImage();
    QVERIFY2(!panorama.isNull(), qPrintable(panorama.error));
    QCOMPARE(panorama.fullSize, QSize(20000, 1000));
    QCOMPARE(panorama.image.size(), QSize(768, 38));
    const QImage left = panorama.image.copy(0, 0, panorama.image.width() / 2, panorama.image.height());
    const QRgb l = left.pixel(left.width() / 2, left.height() / 2);
    const QRgb rgt = panorama.image.pixel(panorama.image.width() * 3 / 4, panorama.image.height() / 2);
    QVERIFY2(qRed(l) > 240 && qBlue(l) < 16, qPrintable(Hex(l)));
    QVERIFY2(qBlue(rgt) > 240 && qRed(rgt) < 16, qPrintable(Hex(rgt)));

    // The picture itself up to the grid's side, else fitted into it.
    QCOMPARE(ReducedDecodeSize(QSize(6000, 4000)), QSize(768, 512));
    QCOMPARE(ReducedDecodeSize(QSize(200, 9000)), QSize(17, 768));
    QCOMPARE(ReducedDecodeSize(QSize(65535, 256)), QSize(768, 3));
    QCOMPARE(ReducedDecodeSize(QSize(768, 300)), QSize(768, 300));
    QCOMPARE(ReducedDecodeSize(QSize(300, 300)), QSize(300, 300));
}

// A 24-bit or 32-bit PCX of odd width: each plane's line is one byte longer
// than the width, and the next plane starts after that byte, which is no
// pixel.
void TestDecode::oddWidthPcx_data()
{
    QTest::addColumn<int>("planes");
    QTest::addColumn<int>("width");
    QTest::addColumn<char>("pad");
    for (int planes : {3, 4})
        for (int width : {1, 37, 301})
            for (char pad : {'\0', '\xC5'})
                QTest::addRow("%d bit, %d wide, padded with %02X", planes * 8, width, int(std::uint8_t(pad)))
                    << planes << width << pad;
}

void TestDecode::oddWidthPcx()
{
    QFETCH(int, planes);
    QFETCH(int, width);
    QFETCH(char, pad);
    // Every pixel of a row differs from its neighbours in every channel, so
    // a plane read a byte early or late shows.
    QImage image(width, 5, planes == 4 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba((x * 7 + y * 40) & 0xFF, (x * 13 + 90) & 0xFF, (255 - x * 3 - y) & 0xFF,
                                       planes == 4 ? 1 + (x * 5 + y * 11) % 255 : 255));
    const Picture picture = DecodePicture(PcxRgba(image, planes, pad));
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.image.size(), image.size());
    const QImage got = picture.image.convertToFormat(image.format());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < width; ++x)
            QVERIFY2(got.pixel(x, y) == image.pixel(x, y),
                     qPrintable(QStringLiteral("(%1, %2): %3, expected %4").arg(x).arg(y)
                                    .arg(got.pixel(x, y), 8, 16, QChar('0')).arg(image.pixel(x, y), 8, 16, QChar('0'))));
}

// A picture shrunk while it is read holds the linear-light area average of
// the full picture over each of its pixels (fractional edge pixels by their
// overlap), colour weighted by alpha and kept straight, 16-bit samples whole:
// averaging sRGB codes would darken fine black-and-white detail (a checker to
// 128 instead of 188), and cutting 16 bits to 8 would lose dark gradients.
void TestDecode::reducedPng_data()
{
    QTest::addColumn<QImage>("full");
    // Hard edges: opaque red to x 601, then transparent yellow that must not
    // bleed; above y 300 one-pixel black and white columns instead.
    QImage edge(2400, 1200, QImage::Format_ARGB32);
    for (int y = 0; y < edge.height(); ++y)
        for (int x = 0; x < edge.width(); ++x)
            edge.setPixel(x, y, y < 300 ? (x % 2 ? 0xFFFFFFFF : 0xFF000000) : x < 602 ? qRgba(255, 0, 0, 255) : qRgba(255, 255, 0, 0));
    QTest::newRow("8-bit RGBA edges") << edge;
    // Dark ramps a few 16-bit steps high: below one 8-bit step.
    QImage deep(1200, 600, QImage::Format_RGBX64);
    for (int y = 0; y < deep.height(); ++y)
        for (int x = 0; x < deep.width(); ++x)
            deep.setPixelColor(x, y, QColor::fromRgba64(quint16(x % 200), quint16(y % 97), quint16(65535 - x), 65535));
    QTest::newRow("16-bit RGB dark detail") << deep;
    // Coverage rising left to right over one-pixel black and white rows.
    QImage ramp(1200, 600, QImage::Format_RGBA64);
    for (int y = 0; y < ramp.height(); ++y)
        for (int x = 0; x < ramp.width(); ++x)
            ramp.setPixelColor(x, y, QColor::fromRgba64(y % 2 ? 65535 : 0, y % 2 ? 65535 : 0, 30000, quint16(x * 54)));
    QTest::newRow("16-bit RGBA coverage ramp") << ramp;
    QImage checker(1024, 512, QImage::Format_Mono);
    for (int y = 0; y < checker.height(); ++y)
        for (int x = 0; x < checker.width(); ++x)
            checker.setPixel(x, y, (x + y) % 2);
    QTest::newRow("1-bit checker") << checker;
    // A palette with a transparent entry (tRNS), at a ratio of 1000 / 736.
    QImage palette(1000, 700, QImage::Format_Indexed8);
    palette.setColorTable({qRgba(0, 0, 0, 0), 0xFF0000FF, 0xFFFFFFFF});
    for (int y = 0; y < palette.height(); ++y)
        for (int x = 0; x < palette.width(); ++x)
            palette.setPixel(x, y, x * x + y < 300000 ? (x + y) % 3 : 0);
    QTest::newRow("palette with transparency") << palette;
}

void TestDecode::reducedPng()
{
    QFETCH(QImage, full);
    const Picture picture = DecodePicture(FastPng(full));
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.image.size(), ReducedDecodeSize(full.size()));
    QCOMPARE(picture.image.format(), full.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // Every icon size, rounded once from the exact sums.
    QCOMPARE(picture.averages.size(), int(std::size(kIconSides)));
    for (const QImage& average : picture.averages)
        QCOMPARE(LargestDifference(average, ReferenceAverage(full, average.size())), 0);
    QString why;
    QVERIFY2(HoldsAreaAverage(picture.image, full, 1, &why), qPrintable(why));
    // And each icon size against the double-precision reference, not only
    // against the program's own integer sums.
    for (int side : kIconSides) {
        const QImage best = picture.bestFor(QSize(side, side));
        QCOMPARE(best.size(), QSize(side, side).boundedTo(full.size()));
        QVERIFY2(HoldsAreaAverage(best, full, 0, &why), qPrintable(QStringLiteral("%1: ").arg(side) + why));
    }
}

// 16-bit coverage at sizes no icon side divides, with detail finer than a
// grid cell: every icon size is the exact average of the picture, against
// the double-precision reference. Summed 16-bit covered light needs more than
// 64 bits for a 16 x 16 cell of a 3000 x 2000 picture.
void TestDecode::deepAlphaIconSizes_data()
{
    QTest::addColumn<QImage>("full");
    // Alpha ramps across the upper half (falling on odd rows) over a black
    // and white checker; the lower half opaque white in red and green, the
    // checker in blue.
    for (QSize size : {QSize(1000, 700), QSize(3000, 2000)}) {
        QImage deepRamps(size, QImage::Format_RGBA64);
        const int w = size.width(), h = size.height();
        for (int y = 0; y < h; ++y) {
            auto* line = reinterpret_cast<QRgba64*>(deepRamps.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const quint16 checker = (x + y) % 2 ? 65535 : 0;
                const quint16 ramp = quint16(qint64(x) * 65535 / (w - 1));
                line[x] = y < h / 2 ? QRgba64::fromRgba64(checker, quint16(y * 131), 30000, y % 2 ? 65535 - ramp : ramp)
                                    : QRgba64::fromRgba64(65535, 65535, checker, 65535);
            }
        }
        QTest::addRow("16-bit RGBA alpha ramps, %dx%d", w, h) << deepRamps;
    }
}

void TestDecode::deepAlphaIconSizes()
{
    QFETCH(QImage, full);
    const Picture picture = DecodePicture(FastPng(full));
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QString why;
    for (int side : kIconSides) {
        const QImage best = picture.bestFor(QSize(side, side));
        QCOMPARE(best.size(), QSize(side, side));
        QVERIFY2(HoldsAreaAverage(best, full, 0, &why), qPrintable(QStringLiteral("%1: ").arg(side) + why));
    }
    // The preview too, at 3:2 (its 512 rows and the icon sides all divide
    // a grid of 1536 rows).
    QVERIFY2(HoldsAreaAverage(picture.image, full, 1, &why), qPrintable(why));
}

// Sides the decode is asked for, which the usual grid does not divide (those
// Windows 11 asks for at its scales, and any side up to 256), stretched to
// the square or keeping the picture's aspect: every one the exact average of
// the picture, bit for bit the picture averaged straight to that size, and
// against the double-precision reference (within the rounding of linear light
// to its integer unit, which can tip a value exactly between two codes); the
// preview as before.
void TestDecode::askedSides_data()
{
    QTest::addColumn<QImage>("full");
    QTest::addColumn<QList<int>>("sides");
    QTest::addColumn<bool>("keepAspect");
    const QList<int> windows{16, 20, 24, 30, 32, 36, 40, 48, 60, 64, 72, 80, 96, 128, 256};
    // Fine detail (a checker) under soft alpha, so that a cell summed from
    // the wrong pixels shows.
    const auto detailed = [](QSize size, bool alpha) {
        QImage image(size, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const int checker = (x + y) % 2 ? 255 : 0;
                image.setPixel(x, y, qRgba(checker, x * 255 / size.width(), (x * y) % 253,
                                           alpha ? (x * 7 + y * 3) % 256 : 255));
            }
        return image;
    };
    QTest::newRow("Windows 11's sides, 1000x700 with alpha") << detailed({1000, 700}, true) << windows << false;
    QTest::newRow("Windows 11's sides keeping the aspect") << detailed({1000, 700}, true) << windows << true;
    QTest::newRow("tall, keeping the aspect") << detailed({700, 1000}, true) << QList<int>{256, 100, 30, 7} << true;
    QTest::newRow("3000x2000 opaque, 1 to 256") << detailed({3000, 2000}, false) << QList<int>{1, 17, 99, 255, 256}
                                                 << false;
    QTest::newRow("3000x2000 keeping the aspect") << detailed({3000, 2000}, false) << windows << true;
    QTest::newRow("smaller than a side") << detailed({200, 90}, true) << QList<int>{256, 150, 45} << true;
}

void TestDecode::askedSides()
{
    QFETCH(QImage, full);
    QFETCH(QList<int>, sides);
    QFETCH(bool, keepAspect);
    DecodeOptions options;
    options.sides = sides;
    options.keepAspect = keepAspect;
    const Picture picture = DecodePicture(FastPng(full), options);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QString why;
    QList<QSize> sizes;
    for (int side : sides) {
        const QSize size = AverageSize(side, full.size(), keepAspect).boundedTo(full.size());
        if (!sizes.contains(size))
            sizes.append(size);
        if (keepAspect) {
            const double ratio = double(full.width()) / full.height();
            QVERIFY(std::max(size.width(), size.height()) == std::min(side, std::max(full.width(), full.height())));
            QVERIFY2(std::abs(size.width() - size.height() * ratio) <= std::max(ratio, 1.0) / 2 + 1e-9,
                     qPrintable(QStringLiteral("%1: %2x%3").arg(side).arg(size.width()).arg(size.height())));
        } else {
            QCOMPARE(size, QSize(side, side).boundedTo(full.size()));
        }
        const QImage best = picture.bestFor(size);
        QCOMPARE(best.size(), size);
        QCOMPARE(LargestDifference(best, ReferenceAverage(full, size)), 0);
        QVERIFY2(HoldsAreaAverage(best, full, 1, &why), qPrintable(QStringLiteral("%1: ").arg(side) + why));
    }
    QCOMPARE(picture.averages.size(), sizes.size());
    QVERIFY2(HoldsAreaAverage(picture.image, full, 1, &why), qPrintable(why));

    // Without a preview: the same averages, the largest of them standing for
    // the image.
    options.preview = false;
    const Picture averagesOnly = DecodePicture(FastPng(full), options);
    QCOMPARE(averagesOnly.averages, picture.averages);
    QCOMPARE(averagesOnly.fullSize, picture.fullSize);
    QCOMPARE(averagesOnly.image, averagesOnly.averages.constFirst());
    for (const QImage& average : averagesOnly.averages)
        QVERIFY(qint64(average.width()) * average.height() <= qint64(averagesOnly.image.width()) * averagesOnly.image.height());
}

// JPEG rows are read at full scale and averaged in linear light: black and
// white stripes of one 8 x 8 block each average to linear 0.5 (sRGB 188), not
// to code 128 as libjpeg's DCT scaling would average them.
void TestDecode::reducedJpeg()
{
    QImage stripes(4096, 4096, QImage::Format_Grayscale8);
    for (int y = 0; y < stripes.height(); ++y)
        for (int x = 0; x < stripes.width(); ++x)
            stripes.scanLine(y)[x] = x / 8 % 2 ? 255 : 0;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(100);
    QVERIFY(writer.write(stripes));
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.image.format(), QImage::Format_RGB32);
    const QImage deep = picture.bestFor(QSize(256, 256)).convertToFormat(QImage::Format_RGBX64);
    QCOMPARE(deep.size(), QSize(256, 256));
    for (int y = 0; y < 256; y += 51)
        for (int x = 0; x < 256; x += 17) {
            const QRgba64 p = reinterpret_cast<const QRgba64*>(deep.constScanLine(y))[x];
            const double l = LinearOf(p.green());
            QVERIFY2(std::abs(l - 0.5) < 0.01 && p.red() == p.green() && p.blue() == p.green(),
                     qPrintable(QStringLiteral("(%1, %2): linear %3").arg(x).arg(y).arg(l)));
        }
}

// Sizes that are not multiples of 8 or 32, and a dark frame one pixel wide at
// the very edge of a photo: the icon averages of the reduced decode are those
// of the full decode, edge cells included (the last row and column of the
// picture count as one pixel each, no more).
void TestDecode::framedJpegAtOddSizes_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("1001x667") << QSize(1001, 667);
    QTest::newRow("719x477") << QSize(719, 477);
    QTest::newRow("2049x1031") << QSize(2049, 1031);
}
void TestDecode::framedJpegAtOddSizes()
{
    QFETCH(QSize, size);
    QImage photo(size, QImage::Format_RGB32);
    std::uint32_t seed = 7;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 28) - 8;
            const bool frame = x == 0 || y == 0 || x == size.width() - 1 || y == size.height() - 1;
            photo.setPixel(x, y, frame ? qRgb(20, 20, 30)
                                       : qRgb(std::clamp(x * 255 / size.width() + noise, 0, 255),
                                              std::clamp(y * 255 / size.height() + noise, 0, 255), 200));
        }
    const QByteArray bytes = Encode(photo, "JPG");
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.averages.size(), int(std::size(kIconSides)));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QImage full = QImageReader(&buffer, "jpeg").read();
    QVERIFY(!full.isNull());
    for (int n : {16, 32}) {
        const QImage ours = ScalePicture(picture.bestFor(QSize(n, n)), n, n);
        const QImage reference = ScalePicture(full, n, n);
        QCOMPARE(ours, reference);
    }
}

// An interlaced PNG is held as stored until its last pass and expanded by
// hand: every colour type and depth gives exactly what libpng's own
// expansion gives the same picture not interlaced.
void TestDecode::interlacedPng_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("sequential");
    struct Kind {
        const char* name;
        int type, depth;
        bool transparency;
    };
    const Kind kinds[] = {
        {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false},      {"grey 2, transparent white", PNG_COLOR_TYPE_GRAY, 2, true},
        {"grey 4", PNG_COLOR_TYPE_GRAY, 4, false},      {"grey 8, transparent white", PNG_COLOR_TYPE_GRAY, 8, true},
        {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false},    {"grey and alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
        {"grey and alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
        {"RGB 8, a transparent colour", PNG_COLOR_TYPE_RGB, 8, true},
        {"RGB 16, a transparent colour", PNG_COLOR_TYPE_RGB, 16, true},
        {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false}, {"RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
        {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false}, {"palette 2, alphas", PNG_COLOR_TYPE_PALETTE, 2, true},
        {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, false}, {"palette 8, alphas", PNG_COLOR_TYPE_PALETTE, 8, true},
    };
    quint32 seed = 1;
    for (const Kind& k : kinds) {
        QTest::newRow(k.name) << WritePng(k.type, k.depth, k.transparency, true, 37, 29, seed)
                              << WritePng(k.type, k.depth, k.transparency, false, 37, 29, seed);
        ++seed;
    }
    // Pictures whose rows, as libpng expands them, take more than the
    // average's open sums of a 768 x 768 grid (18 MiB): each pass's rows
    // summed as they come, no frame held.
    const Kind large[] = {{"RGBA 16, summed pass by pass", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
                          {"palette 8, alphas, summed pass by pass", PNG_COLOR_TYPE_PALETTE, 8, true},
                          {"grey 1, summed pass by pass", PNG_COLOR_TYPE_GRAY, 1, false}};
    const QSize sizes[] = {{1700, 1500}, {2300, 2100}, {2600, 2500}};
    for (int i = 0; i < 3; ++i, ++seed) {
        const Kind& k = large[i];
        const int w = sizes[i].width(), h = sizes[i].height();
        QTest::newRow(k.name) << WritePng(k.type, k.depth, k.transparency, true, w, h, seed)
                              << WritePng(k.type, k.depth, k.transparency, false, w, h, seed);
    }
}

void TestDecode::interlacedPng()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, sequential);
    QVERIFY(!bytes.isEmpty() && !sequential.isEmpty());
    const Picture picture = DecodePicture(bytes), reference = DecodePicture(sequential);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QVERIFY2(!reference.isNull(), qPrintable(reference.error));
    QCOMPARE(picture.image, reference.image);
    QCOMPARE(picture.averages, reference.averages);
}

// Every row reader gives each pixel exactly the value of the decode it
// replaces (Qt's, or the PCX reader's whole one): read at the picture's own
// size, each pixel is its own average. Random pixel bytes, odd sizes.
enum class Reader { Bmp, Tiff, Gif, Pcx };

void TestDecode::rowReaders_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Reader>("reader");
    QTest::addColumn<int>("tolerance");  // in 8-bit codes
    // Qt drops the alpha of grey-and-alpha TIFF; the reader keeps it (its
    // colour compared where at least half opaque, within 1 of rounding).
    QTest::addColumn<bool>("qtDropsAlpha");
    auto bmp = [](const char* name, BmpFixture layout) {
        QTest::newRow(name) << BmpFile(layout, quint32(std::hash<std::string>()(name))) << Reader::Bmp << 0 << false;
    };
    bmp("bmp 1 bit", {.bpp = 1, .paletteEntries = 2});
    bmp("bmp 4 bit, 5 colours (indices past them)", {.bpp = 4, .paletteEntries = 5});
    bmp("bmp 8 bit", {.bpp = 8, .paletteEntries = 256});
    bmp("bmp 8 bit top-down, 200 colours", {.bpp = 8, .paletteEntries = 200, .topDown = true});
    // Qt widens a channel of b bits to v * 2^(8-b) (white 248); the reader
    // stretches it to the full range, v * 255 / (2^b - 1): within 2^(8-b) - 1,
    // colour and alpha each, so premultiplied within the two together.
    auto narrow = [](const char* name, BmpFixture layout, int tolerance) {
        QTest::newRow(name) << BmpFile(layout, quint32(std::hash<std::string>()(name))) << Reader::Bmp << tolerance << false;
    };
    narrow("bmp 16 bit 555", {.bpp = 16}, 7);
    narrow("bmp 16 bit 565 bitfields", {.bpp = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F, 0}}, 7);
    narrow("bmp 16 bit 4444 V4 alpha", {.bpp = 16, .compression = 3, .infoSize = 108, .masks = {0x0F00, 0x00F0, 0x000F, 0xF000}}, 30);
    bmp("bmp 24 bit", {.bpp = 24});
    bmp("bmp 24 bit top-down", {.bpp = 24, .topDown = true});
    bmp("bmp 32 bit (fourth byte not alpha)", {.bpp = 32});
    bmp("bmp 32 bit bitfields", {.bpp = 32, .compression = 3, .masks = {0xFF0000, 0xFF00, 0xFF, 0}});
    bmp("bmp 32 bit V4 alpha", {.bpp = 32, .compression = 3, .infoSize = 108, .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}});
    bmp("bmp 32 bit V5 alpha without bitfields", {.bpp = 32, .infoSize = 124, .masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000}});
    narrow("bmp 32 bit V4 narrow masks", {.bpp = 32, .compression = 3, .infoSize = 108, .masks = {0xFC0000, 0xFC00, 0xFC, 0xFE000000}}, 4);
    bmp("bmp 32 bit swapped masks, top-down", {.bpp = 32, .compression = 3, .masks = {0xFF, 0xFF00, 0xFF0000, 0}, .topDown = true});

    auto gif = [](const char* name, GifFixture layout, int indices = 256) {
        QByteArray bytes = RandomBytes(qsizetype(layout.w) * layout.h, quint32(std::hash<std::string>()(name)));
        for (char& c : bytes)
            c = char(std::uint8_t(c) % indices);
        QTest::newRow(name) << GifFile(layout, bytes) << Reader::Gif << 0 << false;
    };
    gif("gif", {});
    gif("gif interlaced", {.interlaced = true});
    gif("gif local colours, 16 (indices past them)", {.globalColours = 0, .localColours = 16}, 24);
    gif("gif transparent", {.transparent = 5}, 16);
    gif("gif transparent, indices past the colours", {.globalColours = 8, .transparent = 3}, 12);
    gif("gif frame offset on the screen", {.screenW = 50, .screenH = 40, .left = 7, .top = 11, .background = 3});
    gif("gif frame offset, background past the colours", {.screenW = 50, .screenH = 40, .left = 7, .top = 11, .globalColours = 4, .background = 9}, 4);
    gif("gif frame offset, transparent", {.screenW = 50, .screenH = 40, .left = 13, .top = 2, .background = 3, .transparent = 0}, 8);
    gif("gif frame offset, interlaced", {.screenW = 40, .screenH = 30, .left = 1, .top = 5, .interlaced = true});

    for (PcxKind kind : {PcxKind::Mono1, PcxKind::Packed4, PcxKind::Planes4, PcxKind::Pal8, PcxKind::Rgb24,
                         PcxKind::Rgb24Raw, PcxKind::Rgba32})
        QTest::newRow(qPrintable(QStringLiteral("pcx kind %1").arg(int(kind)))) << MakePcx(kind) << Reader::Pcx << 0 << false;
#ifdef VANTREL_TEST_LIBTIFF
    auto tiff = [](const char* name, TiffFixture layout, int tolerance = 0, const QByteArray& pixels = {}) {
        QTest::newRow(name) << TiffFile(layout, quint32(std::hash<std::string>()(name)), pixels) << Reader::Tiff
                            << tolerance << (layout.samples == 2);
    };
    // Associated alpha: colour already premultiplied, so at most alpha.
    QByteArray premultiplied = RandomBytes(37 * 23 * 4, 11);
    for (qsizetype i = 0; i < premultiplied.size(); i += 4)
        for (int k = 0; k < 3; ++k)
            premultiplied[i + k] = char(std::uint8_t(premultiplied[i + k]) * std::uint8_t(premultiplied[i + 3]) / 255);
    tiff("tiff strips LZW", {});
    tiff("tiff one strip, not coded", {.compression = COMPRESSION_NONE, .rowsPerStrip = 0});
    tiff("tiff one strip Deflate, big-endian", {.compression = COMPRESSION_ADOBE_DEFLATE, .rowsPerStrip = 0, .bigEndian = true});
    tiff("tiff tiles", {.tile = 16});
    // Qt premultiplies unassociated alpha twice over (through libtiff's
    // RGBA rows): within 1.
    tiff("tiff tiles, unassociated alpha", {.samples = 4, .extra = EXTRASAMPLE_UNASSALPHA, .tile = 16}, 1);
    tiff("tiff associated alpha", {.samples = 4, .extra = EXTRASAMPLE_ASSOCALPHA}, 0, premultiplied);
    tiff("tiff unassociated alpha", {.samples = 4, .compression = COMPRESSION_PACKBITS, .extra = EXTRASAMPLE_UNASSALPHA}, 1);
    tiff("tiff 16 bit", {.bits = 16}, 1);
    tiff("tiff 16 bit, unassociated alpha", {.samples = 4, .bits = 16, .extra = EXTRASAMPLE_UNASSALPHA}, 1);
    tiff("tiff palette 8 bit", {.samples = 1, .photometric = PHOTOMETRIC_PALETTE});
    tiff("tiff palette 4 bit", {.samples = 1, .bits = 4, .photometric = PHOTOMETRIC_PALETTE});
    tiff("tiff grey", {.samples = 1, .photometric = PHOTOMETRIC_MINISBLACK});
    tiff("tiff grey and alpha", {.samples = 2, .photometric = PHOTOMETRIC_MINISBLACK, .extra = EXTRASAMPLE_UNASSALPHA}, 1);
    // (16 bits: the reader keeps them; Qt's premultiplied 8-bit rows lose up to 2.)
    tiff("tiff grey and alpha 16 bit", {.samples = 2, .bits = 16, .photometric = PHOTOMETRIC_MINISBLACK, .extra = EXTRASAMPLE_UNASSALPHA}, 2);
    tiff("tiff 1 bit, white is zero", {.samples = 1, .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE});
    tiff("tiff CMYK", {.samples = 4, .photometric = PHOTOMETRIC_SEPARATED});
    tiff("tiff JPEG, YCbCr", {.w = 48, .h = 32, .photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG, .rowsPerStrip = 16});
    for (int o = 2; o <= 8; ++o)
        tiff(qPrintable(QStringLiteral("tiff orientation %1").arg(o)), {.orientation = o});
#endif
}

void TestDecode::rowReaders()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Reader, reader);
    QFETCH(int, tolerance);
    QFETCH(bool, qtDropsAlpha);
    // Small: the reader's own image is the picture, each pixel its own average.
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.image.size(), picture.fullSize);
    if (reader == Reader::Pcx)
        return;  // no second PCX reader to compare with: the fixtures table checks its colours
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader qt(&buffer);
    qt.setAutoTransform(true);
    QImage whole = qt.read();
    whole = whole.convertToFormat(whole.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    QVERIFY(!whole.isNull());
    const QImage rows = picture.image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(rows.size(), whole.size());
    for (int y = 0; y < rows.height(); ++y)
        for (int x = 0; x < rows.width(); ++x) {
            QRgb a = rows.pixel(x, y);
            const QRgb b = whole.pixel(x, y);
            if (qtDropsAlpha) {
                if (qAlpha(a) < 128)
                    continue;
                a = qUnpremultiply(a) | 0xFF000000;
            }
            for (int shift : {0, 8, 16, 24})
                QVERIFY2(std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) <= tolerance,
                         qPrintable(QStringLiteral("(%1, %2): %3, whole %4").arg(x).arg(y).arg(Hex(a), Hex(b))));
        }
}

// Large pictures shrink while they are read: the reduced picture and the
// icon averages are the exact area average of the whole decode.
void TestDecode::reducedRows_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("tolerance");  // of the icon sizes, in 16-bit codes (257 an 8-bit step)
    // The whole picture, where the decode the reader replaces would lose
    // precision (it premultiplies in 8 bits); else null, for Qt's decode.
    QTest::addColumn<QImage>("whole");
    QTest::newRow("bmp 24 bit") << BmpFile({.w = 1001, .h = 667, .bpp = 24}, 1) << 0 << QImage();
    QTest::newRow("bmp 8 bit top-down") << BmpFile({.w = 700, .h = 1200, .bpp = 8, .paletteEntries = 256, .topDown = true}, 2) << 0 << QImage();
    QTest::newRow("bmp 32 bit alpha") << BmpFile({.w = 900, .h = 500, .bpp = 32, .compression = 3, .infoSize = 108,
                                                  .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}}, 3) << 0 << QImage();
    QByteArray indices = RandomBytes(qsizetype(800) * 600, 4);
    QTest::newRow("gif transparent") << GifFile({.screenW = 800, .screenH = 600, .w = 800, .h = 600, .transparent = 7}, indices) << 0 << QImage();
    QTest::newRow("gif interlaced, offset") << GifFile({.screenW = 900, .screenH = 700, .left = 50, .top = 61, .w = 800, .h = 600, .background = 2, .interlaced = true}, indices) << 0 << QImage();
    QImage photo(640, 480, QImage::Format_ARGB32);
    const QByteArray noise = RandomBytes(qsizetype(640) * 480 * 4, 5);
    std::memcpy(photo.bits(), noise.constData(), std::size_t(noise.size()));
    QTest::newRow("pcx 32 bit") << PcxRgba(photo) << 0 << photo;
#ifdef VANTREL_TEST_LIBTIFF
    QTest::newRow("tiff strips") << TiffFile({.w = 1000, .h = 667}, 6) << 0 << QImage();
    // Qt takes unassociated alpha through libtiff's premultiplied 8-bit rows;
    // the reader averages the samples as stored.
    const QByteArray samples = RandomBytes(qsizetype(1000) * 667 * 4, 7);
    const QImage straight = QImage(reinterpret_cast<const uchar*>(samples.constData()), 1000, 667, QImage::Format_RGBA8888).copy();
    QTest::newRow("tiff tiles, alpha") << TiffFile({.w = 1000, .h = 667, .samples = 4, .extra = EXTRASAMPLE_UNASSALPHA, .tile = 64}, 7, samples) << 0 << straight;
    QTest::newRow("tiff one strip, orientation 6") << TiffFile({.w = 400, .h = 700, .compression = COMPRESSION_NONE, .rowsPerStrip = 0, .orientation = 6}, 8) << 0 << QImage();
    QTest::newRow("tiff palette, orientation 3") << TiffFile({.w = 600, .h = 400, .samples = 1, .photometric = PHOTOMETRIC_PALETTE, .orientation = 3}, 9) << 0 << QImage();
    // Tiles across a picture this wide are read in several passes.
    QTest::newRow("tiff wide tiles, 16 bit") << TiffFile({.w = 16384, .h = 600, .bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE, .tile = 256}, 10, QByteArray(qsizetype(16384) * 600 * 6, '\x5A')) << 0 << QImage();
#endif
}

void TestDecode::reducedRows()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, tolerance);
    QFETCH(QImage, whole);
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.image.size(), ReducedDecodeSize(picture.fullSize));
    QImage full = whole;
    if (full.isNull()) {  // Qt's decode, colour straight where Qt gives it so
        QImageReader::setAllocationLimit(0);
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, picture.format);
        reader.setAutoTransform(true);
        full = reader.read();
    }
    QVERIFY(!full.isNull());
    QCOMPARE(full.size(), picture.fullSize);
    // The image is averaged from the grid: within a code of the exact
    // average. Every icon size is exact.
    int largest = LargestDifference(picture.image, ReferenceAverage(full, picture.image.size()));
    QVERIFY2(largest >= 0 && largest <= tolerance + 257, qPrintable(QString::number(largest)));
    QCOMPARE(picture.averages.size(), int(std::size(kIconSides)));
    for (const QImage& average : picture.averages) {
        largest = LargestDifference(average, ReferenceAverage(full, average.size()));
        QVERIFY2(largest >= 0 && largest <= tolerance, qPrintable(QStringLiteral("%1x%2: %3").arg(average.width()).arg(largest)));
    }
}

// A cell covered exactly one half is opaque at every icon size, through every
// row reader: 768 x 768 is its own grid, and the 32 x 32 and 16 x 16
// cells (24 and 48 pixels) are each opaque in the top half of every 24 rows.
// One row less, and every cell falls below one half.
void TestDecode::halfCoverage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("opaqueRows");
    for (int opaqueRows : {12, 11}) {
        QImage design(768, 768, QImage::Format_ARGB32);
        for (int y = 0; y < design.height(); ++y)
            std::fill_n(reinterpret_cast<QRgb*>(design.scanLine(y)), design.width(), y % 24 < opaqueRows ? 0xFF3070B0u : 0u);
        QByteArray bgra(qsizetype(768) * 768 * 4, '\0');
        QByteArray indices(qsizetype(768) * 768, '\0');
        for (int y = 0; y < 768; ++y) {
            std::memcpy(bgra.data() + qsizetype(767 - y) * 768 * 4, design.constScanLine(y), 768 * 4);  // bottom-up
            if (y % 24 >= opaqueRows)
                std::memset(indices.data() + qsizetype(y) * 768, 1, 768);
        }
        const QString half = QStringLiteral(", %1 rows of 24").arg(opaqueRows);
        QTest::newRow(qPrintable(QStringLiteral("bmp") + half))
            << BmpFile({.w = 768, .h = 768, .bpp = 32, .compression = 3, .infoSize = 108,
                        .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}}, 0, bgra) << opaqueRows;
        QTest::newRow(qPrintable(QStringLiteral("gif") + half))
            << GifFile({.screenW = 768, .screenH = 768, .w = 768, .h = 768, .transparent = 1}, indices) << opaqueRows;
        QTest::newRow(qPrintable(QStringLiteral("pcx") + half)) << PcxRgba(design) << opaqueRows;
#ifdef VANTREL_TEST_LIBTIFF
        const QImage rgba = design.convertToFormat(QImage::Format_RGBA8888);
        QTest::newRow(qPrintable(QStringLiteral("tiff") + half))
            << TiffFile({.w = 768, .h = 768, .samples = 4, .extra = EXTRASAMPLE_UNASSALPHA}, 0,
                        QByteArray(reinterpret_cast<const char*>(rgba.constBits()), rgba.sizeInBytes())) << opaqueRows;
#endif
    }
}

void TestDecode::halfCoverage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, opaqueRows);
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.image.size(), QSize(768, 768));
    for (int side : {32, 16}) {
        const QImage cells = picture.bestFor(QSize(side, side));
        QCOMPARE(cells.size(), QSize(side, side));
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const QRgb p = cells.pixel(x, y);
                QVERIFY2(opaqueRows == 12 ? qAlpha(p) == 128 : qAlpha(p) < 128,
                         qPrintable(QStringLiteral("%1 at (%2, %3): %4").arg(side).arg(x).arg(y).arg(qAlpha(p))));
            }
    }
}

// The canvas decodes its background picture once and keeps it.
void TestDecode::decodedOnce()
{
    Canvas canvas(nullptr, QStringLiteral("source"), QPoint(0, 0), QSize(88, 88), 2);
    const QByteArray bytes = ReadData(QStringLiteral("valid/png_rgb.png"));
    canvas.setBackgroundPicture(bytes);
    QCOMPARE(canvas.backgroundPicture(), bytes);
    QVERIFY(!canvas.backgroundDecoded().isNull());
    QCOMPARE(canvas.backgroundDecoded().image.size(), QSize(kW, kH));
    const qint64 key = canvas.backgroundDecoded().image.cacheKey();
    canvas.clear();
    QCOMPARE(canvas.backgroundDecoded().image.cacheKey(), key);
    canvas.setBackgroundPicture(QByteArray());
    QVERIFY(canvas.backgroundDecoded().isNull());
}

// Files whose headers claim more than their bytes seem to hold: read where
// the data is all there however well it compresses (every block's DC code
// there, a flat picture), refused as incomplete where it really ends short,
// or as beyond the format where it repeats a scan past any encoder; told by
// the data, never by a ratio of pixels to bytes. None holds what its header
// claims before its data gives it: the process's peak grows by less than
// 32 MiB, in the plain build.
void TestDecode::claimsAgainstData_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");  // empty: decodes
    QTest::addColumn<DecodeFailure>("failure");
    const QString incomplete = QStringLiteral("图像数据不完整");
    // The DC codes of 16384 x 16384 x 3 blocks need 1.5 MB: the scan ends
    // after the first few, where libjpeg would fill in grey.
    const qsizetype frame = CraftedJpeg(16384, 16384, 3, 0, 0).size();
    const QByteArray claim = CraftedJpeg(16384, 16384, 3, 521 - frame, 0);
    QVERIFY(claim.size() == 521);
    QTest::newRow("jpeg progressive 16384x16384 4:4:4 in 521 bytes") << claim << incomplete << DecodeFailure::Damaged;
    // Every DC code there: a flat picture, honestly, in 24 KB.
    QTest::newRow("jpeg progressive 2048x2048 4:4:4, flat")
        << CraftedJpeg(2048, 2048, 3, -1, 1) << QString() << DecodeFailure::None;
    QTest::newRow("jpeg progressive 1024x1024 grey") << CraftedJpeg(1024, 1024, 1, -1, 1) << QString() << DecodeFailure::None;
    QTest::newRow("jpeg progressive 1024x1024 grey, DC codes for half")
        << CraftedJpeg(1024, 1024, 1, 1024, 1) << incomplete << DecodeFailure::Damaged;
    // One scan repeated 1500 times (16.5 KB): more scans than any encoder
    // writes, refused before any is read.
    const QString scans = QStringLiteral("超出格式的上限：扫描次数过多");
    QTest::newRow("jpeg one scan 1500 times, 64x64") << CraftedJpeg(64, 64, 1, -1, 1500) << scans
                                                     << DecodeFailure::BeyondLimits;
    QTest::newRow("jpeg one scan 1500 times, 1024x1024") << CraftedJpeg(1024, 1024, 1, -1, 1500) << scans
                                                         << DecodeFailure::BeyondLimits;

    // A flat 3000 x 3000 PNG: 27 MB of rows from a few KB, read row by row;
    // interlaced, each pass's rows summed as they come, no frame held.
    const QByteArray flat(qsizetype(3000) * 3000 * 3, '\x5A');
    QTest::newRow("png 3000x3000 flat") << WritePng(PNG_COLOR_TYPE_RGB, 8, false, false, 3000, 3000, 0, flat) << QString()
                                        << DecodeFailure::None;
    QTest::newRow("png 3000x3000 flat, interlaced")
        << WritePng(PNG_COLOR_TYPE_RGB, 8, false, true, 3000, 3000, 0, flat) << QString() << DecodeFailure::None;
    // An interlaced PNG whose one IDAT claims 2 GB where 600 bytes are left,
    // and whose header claims 4000 x 4000: its data ends in the first pass.
    QByteArray cut = WritePng(PNG_COLOR_TYPE_GRAY, 1, false, true, 64, 64, 5);
    cut.replace(16, 8, QByteArray("\0\0\x0F\xA0\0\0\x0F\xA0", 8));
    QByteArray ihdr = cut.mid(12, 17);
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(ihdr.constData()), uInt(ihdr.size())));
    QByteArray crcBytes;
    PutBe16(crcBytes, int(crc >> 16));
    PutBe16(crcBytes, int(crc & 0xFFFF));
    cut.replace(29, 4, crcBytes);
    const qsizetype idat = cut.indexOf("IDAT") - 4;
    cut.replace(idat, 4, QByteArray("\x7F\xFF\xFF\x00", 4));
    QTest::newRow("png interlaced, IDAT length past the end") << cut << incomplete << DecodeFailure::Damaged;
    // A GIF's small frame on a screen of 65535 x 65535: the screen around it
    // is its background, honestly, row after row alike.
    QTest::newRow("gif screen 65535 x 65535 around its frame")
        << ReadData(QStringLiteral("valid/gif_static.gif")).replace(6, 4, QByteArray("\xFF\xFF\xFF\xFF", 4)) << QString()
        << DecodeFailure::None;
}

void TestDecode::claimsAgainstData()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(DecodeFailure, failure);
    const qint64 idle = ResetPeakKb();
    const Picture picture = DecodePicture(bytes);
    const qint64 grown = idle >= 0 ? StatusKb("VmHWM:") - idle : 0;
    QCOMPARE(picture.error, error);
    QCOMPARE(picture.failure, failure);
    QCOMPARE(picture.isNull(), !error.isEmpty());
    QVERIFY2(grown < 32 * 1024, qPrintable(QStringLiteral("%1 KiB above the start").arg(grown)));
}

// 取消 from another thread in the middle of a slow honest decode: the decode
// stops there (its progress well short of the whole), in a progressive JPEG's
// scans inside jpeg_start_decompress, an interlaced PNG's or GIF's passes,
// and rows.
void TestDecode::cancelMidway_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<double>("cancelAt");    // progress when 取消 is set
    QTest::addColumn<double>("stopBefore");  // progress when it has stopped
    // A progressive JPEG's ten scans are four fifths of its progress, its
    // rows (decoded and summed) the rest; an interlaced PNG's passes seven
    // tenths, an interlaced GIF's half, where the picture is held (smaller
    // than the average's open sums, as these are), all of it where each
    // pass's rows are summed as they come.
    QTest::newRow("jpeg progressive, in its scans") << NoiseJpeg(3000, 2000, true) << 0.05 << 0.6;
    QTest::newRow("jpeg sequential, in its rows") << NoiseJpeg(3000, 2000, false) << 0.1 << 0.6;
    const QByteArray noise = RandomBytes(qsizetype(2000) * 1500 * 3, 8);
    QTest::newRow("png interlaced, in its passes") << WritePng(PNG_COLOR_TYPE_RGB, 8, false, true, 2000, 1500, 0, noise)
                                                   << 0.03 << 0.3;
    QTest::newRow("png, in its rows") << WritePng(PNG_COLOR_TYPE_RGB, 8, false, false, 2000, 1500, 0, noise) << 0.1 << 0.6;
    QTest::newRow("gif interlaced, in its passes")
        << GifFile({.screenW = 2000, .screenH = 1500, .w = 2000, .h = 1500, .interlaced = true}, RandomBytes(2000 * 1500, 9))
        << 0.03 << 0.4;
}

void TestDecode::cancelMidway()
{
    QFETCH(QByteArray, bytes);
    QFETCH(double, cancelAt);
    QFETCH(double, stopBefore);
    QVERIFY(!DecodePicture(bytes).isNull());

    DecodeControl control;
    control.onProgress = [&](DecodeControl& c) {
        if (c.done >= DecodeControl::kWhole * cancelAt)
            c.cancel = true;
    };
    const Picture picture = DecodePicture(bytes, {.control = &control});
    QCOMPARE(picture.failure, DecodeFailure::Cancelled);
    QVERIFY2(control.done < DecodeControl::kWhole * stopBefore, qPrintable(QString::number(control.done.load())));
}

// CMYK is stored inverted only where an Adobe marker says so: the same ink
// gives the same colour either way.
void TestDecode::cmykJpeg_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QRgb>("colour");
    for (bool adobe : {true, false}) {
        const char* marker = adobe ? "Adobe marker" : "no marker";
        QTest::newRow(qPrintable(QStringLiteral("red, %1").arg(QLatin1String(marker))))
            << CmykJpeg({0, 255, 255, 0}, adobe) << qRgb(255, 0, 0);
        // Red is (255 - C) * (255 - K) / 255.
        QTest::newRow(qPrintable(QStringLiteral("mixed ink, %1").arg(QLatin1String(marker))))
            << CmykJpeg({40, 100, 200, 60}, adobe) << qRgb(164, 118, 42);
    }
}

void TestDecode::cmykJpeg()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QRgb, colour);
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    const QRgb got = picture.image.pixel(8, 8);
    QVERIFY2(std::abs(qRed(got) - qRed(colour)) <= 2 && std::abs(qGreen(got) - qGreen(colour)) <= 2 &&
                 std::abs(qBlue(got) - qBlue(colour)) <= 2,
             qPrintable(Hex(got) + QStringLiteral(" for ") + Hex(colour)));
}

// Summed on a second thread beside the reader, or on the reader's own: every
// format and path gives the same picture and sizes, bit for bit. Pictures of
// 999 x 801 (a grid of 768 x 768, every icon size and the preview from it).
void TestDecode::besideTheReader_data()
{
    QTest::addColumn<QByteArray>("bytes");
    constexpr int w = 999, h = 801;
    QTest::newRow("jpeg") << Encoded(BandedImage(w, h, QImage::Format_RGB32, 1), "jpg");
    QTest::newRow("png RGBA 8") << FastPng(BandedImage(w, h, QImage::Format_ARGB32, 2));
    QTest::newRow("png RGBA 16") << WritePng(PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false, w, h, 3);
    QTest::newRow("png interlaced, held whole") << WritePng(PNG_COLOR_TYPE_RGB, 8, false, true, w, h, 4);
    const int stride8 = (w + 3) / 4 * 4, stride24 = (w * 3 + 3) / 4 * 4;
    QTest::newRow("bmp 8 bit, palette") << BmpFile({.w = w, .h = h, .bpp = 8, .paletteEntries = 256}, 5,
                                                   Banded(w, h, 1, stride8, 5));
    // Rows handed from the file as they lie, more of them than may wait for
    // the summing thread at once: the reader waits for it.
    QTest::newRow("bmp 8 bit, taller than the queue") << BmpFile({.w = 600, .h = 9000, .bpp = 8, .paletteEntries = 256}, 16,
                                                                 RandomBytes(qsizetype(600) * 9000, 16));
    const int stride4 = (w * 4 + 31) / 32 * 4;
    QTest::newRow("bmp 4 bit, palette") << BmpFile({.w = w, .h = h, .bpp = 4, .paletteEntries = 16}, 15,
                                                   Banded(w, h, 1, stride4, 15));
    QTest::newRow("bmp 24 bit, straight from the file") << BmpFile({.w = w, .h = h, .bpp = 24}, 6,
                                                                   Banded(w, h, 3, stride24, 6));
    // Two rows in turn: each cell is compared with the row before, not with
    // the last row alike.
    QByteArray turns = RandomBytes(qsizetype(stride24) * 2, 10);
    for (int y = 2; y < h; ++y)
        turns += turns.mid(qsizetype(y % 2) * stride24, stride24);
    QTest::newRow("bmp 24 bit, two rows in turn") << BmpFile({.w = w, .h = h, .bpp = 24}, 10, turns);
    QTest::newRow("bmp RLE8, blank rows alike") << BmpFile({.w = w, .h = h, .bpp = 8, .compression = 1, .paletteEntries = 256}, 7,
                                                           Rle8(Banded(w, h, 1, w, 7), w, h, 300, 200));
    QByteArray indices = Banded(w, h, 1, w, 8);
    QTest::newRow("gif, transparent") << GifFile({.screenW = w, .screenH = h, .w = w, .h = h, .transparent = 7}, indices);
    QTest::newRow("pcx 32 bit") << PcxRgba(BandedImage(w, h, QImage::Format_ARGB32, 9));
#ifdef VANTREL_TEST_LIBTIFF
    QTest::newRow("tiff strips") << TiffFile({.w = w, .h = h, .rowsPerStrip = 16}, 11, Banded(w, h, 3, w * 3, 11));
    QTest::newRow("tiff tiles") << TiffFile({.w = w, .h = h, .tile = 64}, 12, Banded(w, h, 3, w * 3, 12));
    QTest::newRow("tiff 16 bit, associated alpha") << TiffFile({.w = w, .h = h, .samples = 4, .bits = 16,
                                                                .extra = EXTRASAMPLE_ASSOCALPHA}, 13, Banded(w, h, 8, w * 8, 13));
    QTest::newRow("tiff grey and alpha") << TiffFile({.w = w, .h = h, .samples = 2, .photometric = PHOTOMETRIC_MINISBLACK,
                                                      .extra = EXTRASAMPLE_UNASSALPHA}, 14, Banded(w, h, 2, w * 2, 14));
#endif
}

void TestDecode::besideTheReader()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!bytes.isEmpty());
    const Picture one = DecodedWith(AreaAverage::Threads::One, bytes);
    QVERIFY2(!one.isNull(), qPrintable(one.error));
    QVERIFY(one.fullSize.width() > kGridSide || one.fullSize.height() > kGridSide);
    {
        const Picture two = DecodedWith(AreaAverage::Threads::Two, bytes);
        QVERIFY2(!two.isNull(), qPrintable(two.error));
        QCOMPARE(two.fullSize, one.fullSize);
        QCOMPARE(two.image, one.image);
        QCOMPARE(two.averages.size(), one.averages.size());
        for (qsizetype i = 0; i < one.averages.size(); ++i)
            QCOMPARE(two.averages[i], one.averages[i]);
    }
}

// 取消 in the middle of a decode summed beside the reader: both threads stop,
// the summing thread ends with the decode, and nothing is left running.
void TestDecode::cancelledBesideTheReader()
{
    ThreadsChosen chosen(AreaAverage::Threads::Two);
    // Noise read straight from the file: the summing is the slower side.
    constexpr int w = 3000, h = 2000;
    const QByteArray bytes = BmpFile({.w = w, .h = h, .bpp = 24}, 21);
    QVERIFY(!DecodePicture(bytes).isNull());

    // 取消 once a quarter of the rows are handed to the summing thread.
    DecodeControl control;
    control.onProgress = [](DecodeControl& c) {
        if (c.done >= DecodeControl::kWhole / 4)
            c.cancel = true;
    };
    const int threads = ThreadCount();
    const Picture picture = DecodePicture(bytes, {&control});
    QCOMPARE(picture.failure, DecodeFailure::Cancelled);
    QVERIFY2(control.done < DecodeControl::kWhole * 3 / 4, qPrintable(QString::number(control.done.load())));
    // No summing thread is left once the decode has returned.
    QCOMPARE(ThreadCount(), threads);
}

QTEST_MAIN(TestDecode)
#include "test_decode.moc"
