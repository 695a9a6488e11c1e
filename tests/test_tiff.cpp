// The TIFF reader: every layout it averages as decoded or converts through
// libtiff gives the picture's own pixels and exact averages; tiles give what
// strips give; the variants it leaves to Qt still decode; crafted files that
// claim more than their bytes hold are refused before anything is allocated.
//
// Fixtures are written by libtiff in the test, or laid out by hand where a
// file must say what libtiff would never write (strips sharing their bytes).
#include "tests/support/cancel_check.h"
#include "tests/support/picture_files.h"
#include "tests/support/process_memory.h"
#include "tests/support/threads_chosen.h"
#include "picture/area_average.h"
#include "picture/decode_control.h"
#include "picture/picture.h"
#include "picture/resample.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

struct TiffSpec {
    int w = 61, h = 43;
    int samples = 3, bits = 8;
    int photometric = PHOTOMETRIC_RGB;
    int compression = COMPRESSION_LZW;
    int extra = -1;  // EXTRASAMPLE_ASSOCALPHA or _UNASSALPHA for the last sample
    int rowsPerStrip = 8;
    int tileW = 0, tileH = 0;  // 0 for strips
    int orientation = 1;
    bool planes = false;  // samples stored in planes apart
};

qsizetype RowBytes(const TiffSpec& t) { return (qsizetype(t.w) * t.samples * t.bits + 7) / 8; }

// Random samples for `t` (rows as stored, interleaved, 16 bits native);
// with associated alpha, colour at most alpha. A smooth pattern for JPEG.
QByteArray SamplesFor(const TiffSpec& t, quint32 seed)
{
    const qsizetype rowBytes = RowBytes(t);
    QByteArray out(rowBytes * t.h, Qt::Uninitialized);
    if (t.compression == COMPRESSION_JPEG) {
        for (int y = 0; y < t.h; ++y)
            for (int x = 0; x < t.w; ++x) {
                char* p = out.data() + y * rowBytes + x * 3;
                p[0] = char(x * 255 / t.w), p[1] = char(y * 255 / t.h), p[2] = char((x ^ y) & 0xFF);
            }
        return out;
    }
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(out.data()), out.size() / 4);
    for (qsizetype i = out.size() / 4 * 4; i < out.size(); ++i)
        out[i] = char(random.bounded(256));
    if (t.extra == EXTRASAMPLE_ASSOCALPHA) {
        const int n = t.samples;
        if (t.bits == 8) {
            auto* p = reinterpret_cast<std::uint8_t*>(out.data());
            for (qsizetype i = 0; i + n <= out.size(); i += n)
                for (int k = 0; k < n - 1; ++k)
                    p[i + k] = std::uint8_t(p[i + k] * p[i + n - 1] / 255);
        } else {
            auto* p = reinterpret_cast<std::uint16_t*>(out.data());
            for (qsizetype i = 0; i + n <= out.size() / 2; i += n)
                for (int k = 0; k < n - 1; ++k)
                    p[i + k] = std::uint16_t(std::uint32_t(p[i + k]) * p[i + n - 1] / 65535);
        }
    }
    return out;
}

QByteArray WriteTiff(const TiffSpec& t, const QByteArray& samples, quint32 seed)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("t.tif")));
    TIFF* tif = TIFFOpen(path.constData(), "w");
    if (!tif)
        return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, t.w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, t.h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, t.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, t.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, t.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, t.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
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
        QRandomGenerator(seed + 1).fillRange(reinterpret_cast<quint32*>(map.data()), map.size() / 2);
        const std::size_t n = std::size_t(1) << t.bits;
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    const qsizetype rowBytes = RowBytes(t);
    if (t.tileW > 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, t.tileW);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, t.tileH);
        const qsizetype tileRow = qsizetype(t.tileW) * t.samples * t.bits / 8;
        QByteArray tile(tileRow * t.tileH, '\0');
        for (int ty = 0; ty < t.h; ty += t.tileH)
            for (int tx = 0; tx < t.w; tx += t.tileW) {
                tile.fill('\0');
                const qsizetype left = qsizetype(tx) * t.samples * t.bits / 8;
                for (int y = 0; y < t.tileH && ty + y < t.h; ++y)
                    std::memcpy(tile.data() + y * tileRow, samples.constData() + (ty + y) * rowBytes + left,
                                std::size_t(std::min(tileRow, rowBytes - left)));
                if (TIFFWriteTile(tif, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0) < 0)
                    return {};
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, t.rowsPerStrip);
        // Planes apart: every row of the first sample, then of the next (8 bits a sample).
        for (int s = 0; s < (t.planes ? t.samples : 1); ++s)
            for (int y = 0; y < t.h; ++y) {
                QByteArray row = samples.mid(y * rowBytes, rowBytes);
                if (t.planes) {
                    QByteArray plane(t.w, '\0');
                    for (int x = 0; x < t.w; ++x)
                        plane[x] = row[x * t.samples + s];
                    row = plane;
                }
                if (TIFFWriteScanline(tif, row.data(), std::uint32_t(y), std::uint16_t(s)) < 0)
                    return {};
            }
    }
    TIFFClose(tif);
    QFile file(dir.filePath(QStringLiteral("t.tif")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The picture the samples of an RGB or grey page hold, as Qt holds it:
// premultiplied formats for associated alpha.
QImage ImageOf(const TiffSpec& t, const QByteArray& samples)
{
    const bool alpha = t.extra >= 0, deep = t.bits == 16, associated = t.extra == EXTRASAMPLE_ASSOCALPHA;
    const QImage::Format format = deep ? (associated ? QImage::Format_RGBA64_Premultiplied : QImage::Format_RGBA64)
                                       : (associated ? QImage::Format_ARGB32_Premultiplied : QImage::Format_ARGB32);
    QImage image(t.w, t.h, format);
    const int colours = t.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    for (int y = 0; y < t.h; ++y)
        for (int x = 0; x < t.w; ++x) {
            const qsizetype i = (qsizetype(y) * t.w + x) * t.samples;
            auto at = [&](int k) -> unsigned {
                if (!deep)
                    return std::uint8_t(samples[i + k]);
                std::uint16_t v;
                std::memcpy(&v, samples.constData() + 2 * (i + k), 2);
                return v;
            };
            const unsigned r = at(0), g = at(colours == 3 ? 1 : 0), b = at(colours == 3 ? 2 : 0);
            const unsigned a = alpha ? at(colours) : deep ? 65535 : 255;
            if (deep)
                reinterpret_cast<QRgba64*>(image.scanLine(y))[x] = QRgba64::fromRgba64(quint16(r), quint16(g), quint16(b), quint16(a));
            else
                reinterpret_cast<QRgb*>(image.scanLine(y))[x] = qRgba(int(r), int(g), int(b), int(a));
        }
    return image;
}

// Qt's own decode of the whole picture, turned upright.
QImage QtDecode(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "tiff");
    reader.setAutoTransform(true);
    return reader.read();
}

// Where `a` and `b` differ by more than `tolerance` in alpha, or in colour
// where both are at least half opaque (colour under little alpha is only as
// exact as the premultiplied samples it came from); empty where they agree.
QString Difference(const QImage& ours, const QImage& expected, int tolerance)
{
    if (ours.size() != expected.size())
        return QStringLiteral("size %1x%2, expected %3x%4")
            .arg(ours.width()).arg(ours.height()).arg(expected.width()).arg(expected.height());
    const QImage a = ours.convertToFormat(QImage::Format_ARGB32), b = expected.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const bool colour = qAlpha(p) >= 128 && qAlpha(q) >= 128;
            if (std::abs(qAlpha(p) - qAlpha(q)) > tolerance ||
                (colour && (std::abs(qRed(p) - qRed(q)) > tolerance || std::abs(qGreen(p) - qGreen(q)) > tolerance ||
                            std::abs(qBlue(p) - qBlue(q)) > tolerance)))
                return QStringLiteral("at %1,%2: %3, expected %4")
                    .arg(x).arg(y).arg(p, 8, 16, QLatin1Char('0')).arg(q, 8, 16, QLatin1Char('0'));
        }
    return {};
}

// A classic little-endian TIFF laid out by hand: one 8-bit grey page (or
// 16-bit RGBA when `rgba16`) whose strips (tileW 0, `rows` a strip) or tiles
// all lie at `offsets`, each `length` bytes long, the file's data being `data`.
// Grey of 8 bits, or 16-bit RGBA; or (rgbWithoutSamples) RGB with bits for
// three samples of 16 and no count of samples, which libtiff takes as one.
QByteArray HandMadeTiff(quint32 w, quint32 h, quint32 tileW, quint32 tileH, quint32 rows, int compression,
                        const QByteArray& data, const QList<quint32>& offsets, quint32 length, bool rgba16 = false,
                        bool rgbWithoutSamples = false)
{
    QByteArray out("II*\0\0\0\0\0", 8);
    auto put16 = [&](QByteArray& to, quint32 v) { to.append(char(v & 0xFF)).append(char(v >> 8 & 0xFF)); };
    auto put32 = [&](QByteArray& to, quint32 v) { put16(to, v & 0xFFFF), put16(to, v >> 16); };
    out += data;  // the data starts at 8
    const quint32 offsetsAt = quint32(out.size());
    for (quint32 o : offsets)
        put32(out, o);
    const quint32 lengthsAt = quint32(out.size());
    for (qsizetype i = 0; i < offsets.size(); ++i)
        put32(out, length);
    const quint32 bitsAt = quint32(out.size());
    for (int k = 0; k < 4; ++k)
        put16(out, 16);
    const quint32 ifd = quint32(out.size());
    out[4] = char(ifd & 0xFF), out[5] = char(ifd >> 8 & 0xFF), out[6] = char(ifd >> 16 & 0xFF), out[7] = char(ifd >> 24);
    const quint32 n = quint32(offsets.size());
    struct Entry { quint32 tag, type, count, value; };  // type 3 SHORT, 4 LONG
    QList<Entry> entries = {{256, 4, 1, w}, {257, 4, 1, h}, {259, 3, 1, quint32(compression)}};
    if (rgba16)
        entries += {{258, 3, 4, bitsAt}, {262, 3, 1, 2}, {277, 3, 1, 4}, {338, 3, 1, EXTRASAMPLE_UNASSALPHA}};
    else if (rgbWithoutSamples)
        entries += {{258, 3, 3, bitsAt}, {262, 3, 1, 2}};
    else
        entries += {{258, 3, 1, 8}, {262, 3, 1, 1}, {277, 3, 1, 1}};
    if (tileW == 0)
        entries += {{273, 4, n, offsetsAt}, {278, 4, 1, rows}, {279, 4, n, lengthsAt}};
    else
        entries += {{322, 4, 1, tileW}, {323, 4, 1, tileH}, {324, 4, n, offsetsAt}, {325, 4, n, lengthsAt}};
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    put16(out, quint32(entries.size()));
    for (const Entry& e : entries) {
        put16(out, e.tag), put16(out, e.type), put32(out, e.count);
        if (e.type == 3 && e.count == 1)
            put16(out, e.value), put16(out, 0);
        else
            put32(out, e.value);
    }
    put32(out, 0);
    return out;
}

// One tile of `w` x `h` zero 16-bit RGBA pixels as libtiff codes it in
// `compression`; empty where libtiff has no such coding.
QByteArray CodedZeroTile(int compression, int w, int h)
{
    if (!TIFFIsCODECConfigured(std::uint16_t(compression)))
        return {};
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("tile.tif")));
    TIFF* tif = TIFFOpen(path.constData(), "w");
    if (!tif)
        return {};
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, h);
    QByteArray zeros(qsizetype(w) * h * 8, '\0');
    const bool written = TIFFWriteTile(tif, zeros.data(), 0, 0, 0, 0) >= 0;
    TIFFClose(tif);
    if (!written || !(tif = TIFFOpen(path.constData(), "r")))
        return {};
    QByteArray raw(qsizetype(TIFFGetStrileByteCount(tif, 0)), '\0');
    const tmsize_t read = TIFFReadRawTile(tif, 0, raw.data(), raw.size());
    TIFFClose(tif);
    return read == raw.size() ? raw : QByteArray();
}

// A zlib stream (TIFF's Deflate) of `n` zero bytes.
QByteArray DeflatedZeros(qsizetype n) { return qCompress(QByteArray(n, '\0'), 9).mid(4); }

quint32 SeedOf(const char* name) { return quint32(std::hash<std::string>()(name)); }

}  // namespace

Q_DECLARE_METATYPE(TiffSpec)

class TestTiff : public QObject {
    Q_OBJECT
private slots:
    void layouts_data();
    void layouts();
    void tilesGiveWhatStripsGive_data();
    void tilesGiveWhatStripsGive();
    void samplesShortOfTheirColours();
    void claimsBeyondTheBytes_data();
    void claimsBeyondTheBytes();
    void tallTilesInLittleMemory_data();
    void tallTilesInLittleMemory();
    void cancel();
    void cancelBetweenTiles();
    void cancelBetweenTilesOnTwoThreads();
};

// Each layout gives the picture's pixels and, at 16 and 32 a side, the exact
// average of them: against the samples themselves where they are RGB or grey
// (Qt drops grey's alpha and premultiplies twice), else against Qt's decode.
// Grey with alpha at 250 and 300 a side, in tiles and in strips, since
// those once went different ways by size.
void TestTiff::layouts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QImage>("expected");
    QTest::addColumn<int>("tolerance");
    auto fromSamples = [](const char* name, TiffSpec t) {
        const QByteArray samples = SamplesFor(t, SeedOf(name));
        QTest::newRow(name) << WriteTiff(t, samples, SeedOf(name)) << ImageOf(t, samples) << 1;
    };
    auto fromQt = [](const char* name, TiffSpec t, int tolerance) {
        const QByteArray bytes = WriteTiff(t, SamplesFor(t, SeedOf(name)), SeedOf(name));
        QTest::newRow(name) << bytes << QtDecode(bytes) << tolerance;
    };
    const int grey = PHOTOMETRIC_MINISBLACK, assoc = EXTRASAMPLE_ASSOCALPHA, unassoc = EXTRASAMPLE_UNASSALPHA;
    fromSamples("rgb", {});
    fromSamples("rgb, not coded, one strip", {.compression = COMPRESSION_NONE, .rowsPerStrip = 43});
    fromSamples("rgb Deflate, tiles", {.compression = COMPRESSION_ADOBE_DEFLATE, .tileW = 16, .tileH = 32});
    fromSamples("rgba unassociated", {.samples = 4, .extra = unassoc});
    fromSamples("rgba associated", {.samples = 4, .compression = COMPRESSION_PACKBITS, .extra = assoc});
    fromSamples("rgb 16 bit", {.bits = 16});
    fromSamples("rgba 16 bit unassociated, tiles", {.samples = 4, .bits = 16, .extra = unassoc, .tileW = 32, .tileH = 16});
    fromSamples("rgba 16 bit associated", {.samples = 4, .bits = 16, .extra = assoc});
    fromSamples("grey", {.samples = 1, .photometric = grey});
    fromSamples("grey 16 bit", {.samples = 1, .bits = 16, .photometric = grey});
    fromSamples("grey and alpha 16 bit", {.samples = 2, .bits = 16, .photometric = grey, .extra = unassoc});
    fromSamples("grey and associated alpha 16 bit, tiles", {.samples = 2, .bits = 16, .photometric = grey, .extra = assoc, .tileW = 16, .tileH = 16});
    for (int side : {250, 300}) {
        const std::string at = " " + std::to_string(side);
        fromSamples(("grey and alpha, tiles" + at).c_str(), {.w = side, .h = side, .samples = 2, .photometric = grey, .extra = unassoc, .tileW = 16, .tileH = 16});
        fromSamples(("grey and alpha, strips" + at).c_str(), {.w = side, .h = side, .samples = 2, .photometric = grey, .extra = unassoc});
        fromSamples(("grey and associated alpha, strips" + at).c_str(), {.w = side, .h = side, .samples = 2, .photometric = grey, .extra = assoc});
        fromSamples(("grey and associated alpha, tiles" + at).c_str(), {.w = side, .h = side, .samples = 2, .photometric = grey, .extra = assoc, .tileW = 32, .tileH = 48});
    }
    // Converted by libtiff's RGBA routine, or left to Qt: as Qt decodes them.
    fromQt("palette 8 bit", {.samples = 1, .photometric = PHOTOMETRIC_PALETTE}, 0);
    fromQt("palette 4 bit, tiles", {.samples = 1, .bits = 4, .photometric = PHOTOMETRIC_PALETTE, .tileW = 16, .tileH = 16}, 0);
    fromQt("1 bit, white is zero", {.samples = 1, .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE}, 0);
    fromQt("CMYK", {.samples = 4, .photometric = PHOTOMETRIC_SEPARATED}, 0);
    fromQt("CMYK, tiles", {.samples = 4, .photometric = PHOTOMETRIC_SEPARATED, .tileW = 16, .tileH = 16}, 0);
    fromQt("planes apart (Qt's reader)", {.planes = true}, 0);
    for (int o = 2; o <= 8; ++o)
        fromQt(("orientation " + std::to_string(o)).c_str(), {.orientation = o}, 0);
    fromQt("orientation 6, tiles", {.tileW = 16, .tileH = 16, .orientation = 6}, 0);
    fromQt("JPEG YCbCr 4:2:0, strips", {.w = 48, .h = 32, .photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG, .rowsPerStrip = 16}, 1);
    fromQt("JPEG YCbCr 4:2:0, one 2048 x 1024 tile", {.w = 2048, .h = 1024, .photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG, .tileW = 2048, .tileH = 1024}, 1);
    fromQt("JPEG YCbCr 4:2:0, tiles", {.w = 300, .h = 200, .photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_JPEG, .tileW = 128, .tileH = 64}, 1);
}

void TestTiff::layouts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QImage, expected);
    QFETCH(int, tolerance);
    QVERIFY(!bytes.isEmpty());
    QVERIFY(!expected.isNull());
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.fullSize, expected.size());
    if (expected.width() <= kGridSide && expected.height() <= kGridSide) {
        const QString diff = Difference(picture.image, expected, tolerance);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    }
    for (int n : {16, 32}) {
        const QImage ours = picture.bestFor(QSize(n, n));
        QCOMPARE(ours.size(), QSize(n, n));
        const QString diff = Difference(ours, ScalePicture(expected, n, n), 1);
        QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("%1 a side: %2").arg(n).arg(diff)));
    }
}

// A tiled page gives exactly what the same page in strips gives: the picture
// (or its grid average) and every icon average, at the usual sides and at
// sides the usual grid does not divide, kept to the page's aspect (averaged
// from a grid as fine as the page). Random rows, so a row taken from the
// wrong place or the wrong tile shows.
void TestTiff::tilesGiveWhatStripsGive_data()
{
    QTest::addColumn<TiffSpec>("tiled");
    QTest::newRow("rgb, tiles narrower than the picture") << TiffSpec{.w = 1000, .h = 700, .tileW = 128, .tileH = 128};
    QTest::newRow("rgb, tiles as tall as the picture") << TiffSpec{.w = 1000, .h = 300, .tileW = 16, .tileH = 304};
    QTest::newRow("rgba 16 bit") << TiffSpec{.w = 200, .h = 150, .samples = 4, .bits = 16, .extra = EXTRASAMPLE_UNASSALPHA, .tileW = 48, .tileH = 32};
    QTest::newRow("palette 4 bit (converted rows)") << TiffSpec{.w = 200, .h = 150, .samples = 1, .bits = 4, .photometric = PHOTOMETRIC_PALETTE, .tileW = 64, .tileH = 16};
    // Pages far larger than the grid: their tiles are summed where they lie,
    // not put together in a band. Edge tiles reach past the page.
    QTest::newRow("rgb, tiles summed where they lie") << TiffSpec{.w = 4000, .h = 2000, .tileW = 256, .tileH = 256};
    QTest::newRow("rgba 16 bit, tiles as tall as the page, by columns") << TiffSpec{.w = 2100, .h = 1500, .samples = 4, .bits = 16, .extra = EXTRASAMPLE_UNASSALPHA, .tileW = 16, .tileH = 1504};
    // Tiles tall and narrow: read a column of tiles at a time, each column
    // of the page a row of the page mirrored on its diagonal.
    QTest::newRow("rgb, tall tiles in two bands, by columns") << TiffSpec{.w = 1000, .h = 700, .tileW = 16, .tileH = 352};
    QTest::newRow("grey, tall tiles past the right edge, by columns") << TiffSpec{.w = 530, .h = 260, .samples = 1, .photometric = PHOTOMETRIC_MINISBLACK, .tileW = 16, .tileH = 272};
    QTest::newRow("palette 4 bit (converted rows), tall tiles, by columns") << TiffSpec{.w = 300, .h = 200, .samples = 1, .bits = 4, .photometric = PHOTOMETRIC_PALETTE, .tileW = 16, .tileH = 208};
    QTest::newRow("rgb, orientation 6, tall tiles, by columns") << TiffSpec{.w = 500, .h = 300, .tileW = 16, .tileH = 304, .orientation = 6};
    QTest::newRow("rgb, orientation 3, tall tiles, by columns") << TiffSpec{.w = 2000, .h = 900, .tileW = 32, .tileH = 912, .orientation = 3};
    QTest::newRow("grey, white 0 (converted rows), summed where they lie") << TiffSpec{.w = 8000, .h = 4000, .samples = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_NONE, .tileW = 256, .tileH = 256};
}

void TestTiff::tilesGiveWhatStripsGive()
{
    QFETCH(TiffSpec, tiled);
    TiffSpec strips = tiled;
    strips.tileW = strips.tileH = 0;
    const QByteArray samples = SamplesFor(tiled, 7);
    const QByteArray tiledBytes = WriteTiff(tiled, samples, 7);
    const QByteArray stripBytes = WriteTiff(strips, samples, 7);
    DecodeOptions finer;
    finer.sides = {256, 96, 80, 72, 60, 40, 36, 30, 20};
    finer.keepAspect = true;
    for (const DecodeOptions& options : {DecodeOptions{}, finer}) {
        const Picture fromStrips = DecodePicture(stripBytes, options);
        QVERIFY2(!fromStrips.isNull(), qPrintable(fromStrips.error));
        // Each tile summed on the reader's thread, or on a second one beside it.
        for (const AreaAverage::Threads threads : {AreaAverage::Threads::One, AreaAverage::Threads::Two}) {
            ThreadsChosen chosen(threads);
            const Picture fromTiles = DecodePicture(tiledBytes, options);
            QVERIFY2(!fromTiles.isNull(), qPrintable(fromTiles.error));
            QCOMPARE(fromTiles.image, fromStrips.image);
            QCOMPARE(fromTiles.averages, fromStrips.averages);
        }
    }
}

// Files whose strips or tiles share their bytes, so that a few kilobytes
// claim a page of up to 65535 a side: no writer makes one, and each is
// refused as beyond the format before anything the size of the page is
// allocated.
namespace {
// 16384 x 16384 16-bit RGBA in 1024 tiles of 16 x 16384, each the run `run`.
QByteArray TallTiles(int compression, const QByteArray& run)
{
    QByteArray data;
    QList<quint32> offsets;
    for (int i = 0; i < 1024; ++i)
        offsets.append(quint32(8 + data.size())), data += run;
    return HandMadeTiff(16384, 16384, 16, 16384, 0, compression, data, offsets, quint32(run.size()), true);
}
}  // namespace

void TestTiff::claimsBeyondTheBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    {
        // 64 x 64 not coded: 64 strips of one row, all the same 64 bytes.
        const QList<quint32> offsets(64, 8);
        QTest::newRow("strips sharing their bytes, not coded")
            << HandMadeTiff(64, 64, 0, 0, 1, COMPRESSION_NONE, QByteArray(64, 'x'), offsets, 64)
            << QStringLiteral("超出格式的上限：条带或图块共用数据");
    }
    {
        // 65535 x 65535 grey in 1024 strips of 64 rows, all one Deflate run (12 KB).
        const QByteArray run = DeflatedZeros(65535 * 64);
        QTest::newRow("65535 a side, Deflate strips sharing one run")
            << HandMadeTiff(65535, 65535, 0, 0, 64, COMPRESSION_ADOBE_DEFLATE, run, QList<quint32>(1024, 8), quint32(run.size()))
            << QStringLiteral("超出格式的上限：条带或图块共用数据");
    }
    {
        // 65535 x 65520 grey in 4096 tiles of 16 x 65520 sharing one run.
        const QByteArray run = DeflatedZeros(16 * 65520);
        QTest::newRow("65535 x 65520, 16 x 65520 Deflate tiles sharing one run")
            << HandMadeTiff(65535, 65520, 16, 65520, 0, COMPRESSION_ADOBE_DEFLATE, run, QList<quint32>(4096, 8), quint32(run.size()))
            << QStringLiteral("超出格式的上限：条带或图块共用数据");
    }
}

// RGB whose bits are given for three samples but whose count of samples is
// missing (libtiff takes one): every row libtiff decodes is a third of the
// pixels the page claims, and no reader may fill the rest with what its
// memory held. Refused, in strips and in tiles.
void TestTiff::samplesShortOfTheirColours()
{
    // As many bytes as three samples of 16 bits would take.
    const QByteArray strip = picture_files::RandomBytes(32 * 24 * 6, 31);
    const QByteArray tiles = picture_files::RandomBytes(4 * 16 * 16 * 6, 32);
    for (const QByteArray& bytes :
         {HandMadeTiff(32, 24, 0, 0, 12, COMPRESSION_NONE, strip, {8, 8 + 2304}, 2304, false, true),
          HandMadeTiff(32, 24, 16, 16, 0, COMPRESSION_NONE, tiles, {8, 8 + 1536, 8 + 3072, 8 + 4608}, 1536, false, true)}) {
        const Picture picture = DecodePicture(bytes);
        QVERIFY(picture.isNull());
        QCOMPARE(picture.error, QStringLiteral("图像数据已损坏"));
    }
}

void TestTiff::claimsBeyondTheBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    const qint64 idle = ResetPeakKb();
    const Picture picture = DecodePicture(bytes);
    const qint64 peak = StatusKb("VmHWM:");
    QVERIFY(picture.isNull());
    QCOMPARE(picture.error, error);
    QCOMPARE(picture.failure, DecodeFailure::BeyondLimits);
    if (idle < 0 || peak < 0 || !kPeakMeasurable)
        QSKIP("no process memory figures here");
    QVERIFY2(peak - idle <= 16 * 1024, qPrintable(QStringLiteral("%1 KiB above idle").arg(peak - idle)));
}

// Tiles as tall as the page, from bytes that can give their pixels (2 to 3 MB
// of Deflate or LZW for 16384 x 16384 of 16-bit RGBA, 91 KB of ZSTD): the page
// is read a column at a time, holding one tile (2 MiB) and the average's own
// blocks, within the 16 MiB any streamed picture may take (11 to 14 MiB of the
// process's), never the sums of every grid row (768 x 768 of
// them, 18 MiB) nor a band of tiles (2 GiB).
void TestTiff::tallTilesInLittleMemory_data()
{
    QTest::addColumn<int>("compression");
    QTest::newRow("Deflate") << int(COMPRESSION_ADOBE_DEFLATE);
    QTest::newRow("LZW") << int(COMPRESSION_LZW);
    QTest::newRow("ZSTD") << int(COMPRESSION_ZSTD);
}

void TestTiff::tallTilesInLittleMemory()
{
    QFETCH(int, compression);
    const QByteArray run = CodedZeroTile(compression, 16, 16384);
    if (run.isEmpty())
        QSKIP("libtiff without this coding");
    const QByteArray bytes = TallTiles(compression, run);
    const qint64 idle = ResetPeakKb();
    const Picture picture = DecodePicture(bytes);
    const qint64 peak = StatusKb("VmHWM:");
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.fullSize, QSize(16384, 16384));
    QCOMPARE(picture.image.size(), QSize(768, 768));
    QCOMPARE(picture.image.pixel(400, 700), 0u);  // transparent, as every pixel of the page
    QVERIFY(!picture.averages.isEmpty());
    if (idle < 0 || peak < 0 || !kPeakMeasurable)
        return;
    QVERIFY2(peak - idle <= 16 * 1024, qPrintable(QStringLiteral("%1 KiB above idle").arg(peak - idle)));
}

// A decode cancelled stops and says so, in strips and in tiles.
void TestTiff::cancel()
{
    for (const TiffSpec& t : {TiffSpec{.w = 800, .h = 600}, TiffSpec{.w = 800, .h = 600, .tileW = 64, .tileH = 64}}) {
        DecodeControl control;
        control.cancel = true;
        DecodeOptions options;
        options.control = &control;
        const Picture picture = DecodePicture(WriteTiff(t, SamplesFor(t, 3), 3), options);
        QVERIFY(picture.isNull());
        QCOMPARE(picture.failure, DecodeFailure::Cancelled);
    }
}

// 取消 in the middle of a tiled page: the decode stops at the next tile, its
// progress no further than where 取消 was seen.
void TestTiff::cancelBetweenTiles()
{
    const TiffSpec t{.w = 1024, .h = 1024, .tileW = 32, .tileH = 32};
    // One band of tiles is 32 of the 1024 rows.
    const QString wrong = CancelledAtFirstProgress(WriteTiff(t, SamplesFor(t, 5), 5), DecodeControl::kWhole * 32 / 1024);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

// The same where tiles are summed where they lie, and where they are read by
// columns, on two threads: the reader and the summing thread both stop, and
// no thread is left running.
void TestTiff::cancelBetweenTilesOnTwoThreads()
{
    ThreadsChosen chosen(AreaAverage::Threads::Two);
    {
        const TiffSpec t{.w = 4000, .h = 2000, .compression = COMPRESSION_NONE, .tileW = 256, .tileH = 256};
        // One tile is a sixteenth of a band of 256 of the 2000 rows: the
        // reader stops at the next tile.
        const QString wrong =
            CancelledAtFirstProgress(WriteTiff(t, SamplesFor(t, 6), 6), DecodeControl::kWhole * 256 / 2000 / 16 + 1);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
    {
        const TiffSpec t{.w = 4000, .h = 1000, .compression = COMPRESSION_NONE, .tileW = 16, .tileH = 1008};
        // One tile is one of 250 columns.
        const QString wrong =
            CancelledAtFirstProgress(WriteTiff(t, SamplesFor(t, 8), 8), DecodeControl::kWhole / 250 + 1);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
}

QTEST_MAIN(TestTiff)
#include "test_tiff.moc"
