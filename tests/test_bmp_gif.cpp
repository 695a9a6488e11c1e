// The BMP and GIF readers: run-length BMPs against Qt's own decode, masked
// 16- and 32-bit pixels stretched to full range, palette rows that differ in
// their last byte, a GIF frame placed on its screen, cancelling, and files
// whose headers claim far more than their bytes hold.
#include "tests/support/process_memory.h"
#include "picture/area_average.h"
#include "picture/picture.h"
#include "picture/resample.h"

#include "tests/support/picture_files.h"

#include <QImage>
#include <QRandomGenerator>
#include <QTest>

#include <array>
#include <cmath>
#include <cstdint>

namespace {

using namespace picture_files;

QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        Put8(b, v);
    return b;
}

// A palette whose every entry differs, the first not black (it is what a
// run-length picture's skipped pixels show).
QByteArray Palette(int entries)
{
    QByteArray p;
    for (int i = 0; i < entries; ++i) {
        Put8(p, 40 + i * 53);   // blue
        Put8(p, 200 - i * 29);  // green
        Put8(p, 90 + i * 71);   // red
        Put8(p, 0);
    }
    return p;
}

QByteArray BmpFile(const BmpFixture& b, const QByteArray& pixels)
{
    return picture_files::BmpFile(b, pixels, Palette(b.paletteEntries));
}

QByteArray RleBmp(int w, int h, int bpp, const QByteArray& codes)
{
    return BmpFile({.w = w, .h = h, .bpp = bpp, .compression = bpp == 8 ? 1 : 2, .paletteEntries = 1 << bpp}, codes);
}

// An uncompressed palette BMP of `indices` (one a pixel, bottom row first).
QByteArray PaletteBmp(int w, int h, int bpp, const QByteArray& indices)
{
    const int stride = (w * bpp + 31) / 32 * 4;
    QByteArray pixels(qsizetype(stride) * h, '\0');
    auto* d = reinterpret_cast<std::uint8_t*>(pixels.data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int bit = x * bpp, index = std::uint8_t(indices[y * w + x]);
            d[y * stride + bit / 8] |= std::uint8_t(index << (8 - bpp - bit % 8));
        }
    return BmpFile({.w = w, .h = h, .bpp = bpp, .paletteEntries = 1 << bpp}, pixels);
}


QString Hex(QRgb c) { return QStringLiteral("#%1").arg(c, 8, 16, QLatin1Char('0')); }

// The first pixel where two images differ, or empty (transparent pixels are
// alike whatever their colour).
QString FirstDifference(const QImage& ours, const QImage& expected)
{
    if (ours.size() != expected.size())
        return QStringLiteral("size %1x%2, expected %3x%4")
            .arg(ours.width()).arg(ours.height()).arg(expected.width()).arg(expected.height());
    const QImage a = ours.convertToFormat(QImage::Format_ARGB32), b = expected.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y) && (qAlpha(a.pixel(x, y)) != 0 || qAlpha(b.pixel(x, y)) != 0))
                return QStringLiteral("(%1, %2) is %3, expected %4").arg(x).arg(y).arg(Hex(a.pixel(x, y)), Hex(b.pixel(x, y)));
    return {};
}

// The decoded picture is `expected` pixel for pixel, and its 16 x 16 average
// is the exact average of `expected`.
void CheckDecodesTo(const QByteArray& bytes, const QImage& expected)
{
    QVERIFY(!expected.isNull());
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    QCOMPARE(picture.fullSize, expected.size());
    QString why = FirstDifference(picture.image, expected);
    QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("image: ") + why));
    const QSize icon = QSize(16, 16).boundedTo(expected.size());
    why = FirstDifference(picture.bestFor(QSize(16, 16)), ScalePicture(expected, icon.width(), icon.height()));
    QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("16 x 16: ") + why));
}

}  // namespace

class TestBmpGif : public QObject {
    Q_OBJECT
private slots:
    void runLengthAgainstQt_data();
    void runLengthAgainstQt();
    void claimsBeyondTheBytes_data();
    void claimsBeyondTheBytes();
    void maskedPixelsFullRange_data();
    void maskedPixelsFullRange();
    void paletteRowsDifferingInTheLastByte_data();
    void paletteRowsDifferingInTheLastByte();
    void gifFramePlaced_data();
    void gifFramePlaced();
    void cancelled_data();
    void cancelled();
};

// Run-length codes against Qt's decode of the same file; where the codes skip
// pixels (Qt leaves those uninitialised), against Qt's decode of an
// uncompressed BMP of the indices expected, the skipped ones 0.
void TestBmpGif::runLengthAgainstQt_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("reference");
    auto same = [](const char* name, int w, int h, int bpp, const QByteArray& codes) {
        const QByteArray file = RleBmp(w, h, bpp, codes);
        QTest::newRow(name) << file << file;
    };
    // Bottom row first.
    auto skipping = [](const char* name, int w, int h, int bpp, const QByteArray& codes, const QByteArray& indices) {
        QTest::newRow(name) << RleBmp(w, h, bpp, codes) << PaletteBmp(w, h, bpp, indices);
    };
    same("rle8 runs and absolute", 7, 4, 8,
         Bytes({3, 5, 4, 9, 0, 0, /**/ 0, 3, 1, 2, 3, 0, 4, 7, 0, 0, /**/ 0, 7, 9, 8, 7, 6, 5, 4, 3, 0, 0, 0, /**/ 7, 1, 0, 0,
                0, 1}));
    same("rle4 runs and absolute", 9, 4, 4,
         Bytes({5, 0x3A, 4, 0x71, 0, 0, /**/ 0, 3, 0x12, 0x30, 6, 0xF0, 0, 0, /**/ 0, 5, 0x9A, 0xBC, 0xD0, 0, 4, 0x44, 0, 0,
                /**/ 0, 9, 0x12, 0x34, 0x56, 0x78, 0xE0, 0, 0, 0, 0, 1}));
    same("rle8 one row a code", 300, 3, 8, Bytes({255, 6, 45, 7, 0, 0, 200, 1, 100, 2, 0, 0, 250, 3, 50, 4, 0, 0, 0, 1}));
    skipping("rle8 delta on the row", 6, 2, 8, Bytes({2, 5, 0, 2, 2, 0, 2, 6, 0, 0, 6, 7, 0, 1}),
             Bytes({5, 5, 0, 0, 6, 6, /**/ 7, 7, 7, 7, 7, 7}));
    skipping("rle8 delta up rows", 5, 5, 8, Bytes({1, 3, 0, 2, 2, 3, 2, 4, 0, 0, 5, 1, 0, 1}),
             Bytes({3, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, /**/ 0, 0, 0, 4, 4, /**/ 1, 1, 1, 1, 1}));
    skipping("rle8 end of line early", 6, 3, 8, Bytes({2, 9, 0, 0, 0, 0, 1, 4, 0, 0, 0, 1}),
             Bytes({9, 9, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0, /**/ 4, 0, 0, 0, 0, 0}));
    skipping("rle8 end of bitmap early", 4, 4, 8, Bytes({4, 2, 0, 0, 1, 3, 0, 1}),
             Bytes({2, 2, 2, 2, /**/ 3, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 0}));
    skipping("rle8 run past the row's end", 4, 2, 8, Bytes({9, 3, 0, 0, 2, 4, 0, 1}), Bytes({3, 3, 3, 3, /**/ 4, 4, 0, 0}));
    skipping("rle4 delta and end of line", 7, 3, 4, Bytes({3, 0x56, 0, 2, 1, 1, 0, 3, 0x9A, 0xB0, 0, 0, 0, 0, 0, 1}),
             Bytes({5, 6, 5, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 9, 10, 11, /**/ 0, 0, 0, 0, 0, 0, 0}));
}

void TestBmpGif::runLengthAgainstQt()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, reference);
    CheckDecodesTo(bytes, QImage::fromData(reference, "BMP"));
}

// Headers claiming far more pixels than their few bytes: each is refused or
// decoded, holding well under 16 MiB.
void TestBmpGif::claimsBeyondTheBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<QRgb>("colour");  // of the 16 x 16 average's first pixel, when decoded
    const QRgb first = qRgb(90, 200, 40);  // the palette's first colour
    QTest::newRow("rle8 16384^2, end of bitmap at once") << RleBmp(16384, 16384, 8, Bytes({0, 1})) << true << first;
    QTest::newRow("rle8 16384^2, data ending at once") << RleBmp(16384, 16384, 8, Bytes({0})) << false << QRgb(0);
    QByteArray deltas;
    while (deltas.size() < 60000)
        deltas += Bytes({0, 2, 255, 255});
    QTest::newRow("rle8 65535^2, deltas") << RleBmp(65535, 65535, 8, deltas + Bytes({0, 1})) << true << first;
    QByteArray rows;  // a different run on every row
    for (int i = 0; rows.size() < 64000; ++i)
        rows += Bytes({255 - i % 200, i * 7, 0, 0});
    QTest::newRow("rle4 65535^2, a run a row") << RleBmp(65535, 65535, 4, rows + Bytes({0, 1})) << true << first;
    QByteArray gif("GIF89a");
    Put16(gif, 16384);
    Put16(gif, 16384);
    gif += Bytes({0x80, 0, 0, 1, 2, 3, 4, 5, 6, 0x2C, 0, 0, 0, 0, 0, 0x40, 0, 0x40, 0x40, 8, 2, 0, 1, 0, 0x3B});
    QTest::newRow("gif 16384^2 interlaced, 35 bytes") << gif << false << QRgb(0);
    gif[29] = 0;
    QTest::newRow("gif 16384^2, 35 bytes") << gif << false << QRgb(0);
}

void TestBmpGif::claimsBeyondTheBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, decodes);
    QFETCH(QRgb, colour);
    QVERIFY(bytes.size() <= 64 * 1024);
    const qint64 idle = ResetPeakKb();
    const Picture picture = DecodePicture(bytes);
    if (idle >= 0) {
        const qint64 grown = StatusKb("VmHWM:") - idle;
        QVERIFY2(grown < 16 * 1024, qPrintable(QStringLiteral("%1 KiB above idle").arg(grown)));
    }
    QCOMPARE(picture.isNull(), !decodes);
    if (!decodes) {
        QVERIFY(!picture.error.isEmpty() && picture.error.size() < 60);
        return;
    }
    QCOMPARE(Hex(picture.bestFor(QSize(16, 16)).pixel(0, 0)), Hex(colour));
}

// Two pixels: the masks' white (every bit set), opaque, and another value.
void TestBmpGif::maskedPixelsFullRange_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QRgb>("second");
    auto add = [](const char* name, BmpFixture b, quint32 white, quint32 other, QRgb expected) {
        b.w = 2, b.h = 1;
        QByteArray pixels;
        if (b.bpp == 16) {
            Put16(pixels, int(white));
            Put16(pixels, int(other));
        } else {
            Put32(pixels, white);
            Put32(pixels, other);
        }
        QTest::newRow(name) << BmpFile(b, pixels) << expected;
    };
    const std::array<quint32, 4> a1r5g5b5{0x7C00, 0x03E0, 0x001F, 0x8000}, a4r4g4b4{0x0F00, 0x00F0, 0x000F, 0xF000};
    // 16 of 31 is 131.6, 8 of 15 is 136.
    add("a1r5g5b5 bitfields V4", {.bpp = 16, .compression = 3, .infoSize = 108, .masks = a1r5g5b5}, 0xFFFF, 0xC210,
        qRgba(132, 132, 132, 255));
    add("a1r5g5b5 bitfields V5", {.bpp = 16, .compression = 3, .infoSize = 124, .masks = a1r5g5b5}, 0xFFFF, 0xC210,
        qRgba(132, 132, 132, 255));
    add("a4r4g4b4 bitfields V4", {.bpp = 16, .compression = 3, .infoSize = 108, .masks = a4r4g4b4}, 0xFFFF, 0x8842,
        qRgba(136, 68, 34, 136));
    add("a4r4g4b4 alpha bitfields", {.bpp = 16, .compression = 6, .masks = a4r4g4b4}, 0xFFFF, 0xF842,
        qRgba(136, 68, 34, 255));
    add("a4r4g4b4 bitfields V3", {.bpp = 16, .compression = 3, .infoSize = 56, .masks = a4r4g4b4}, 0xFFFF, 0xF842,
        qRgba(136, 68, 34, 255));
    add("x1r5g5b5", {.bpp = 16}, 0x7FFF, 0x4210, qRgb(132, 132, 132));
    add("r5g6b5 bitfields", {.bpp = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F, 0}}, 0xFFFF, 0x8410,
        qRgb(132, 130, 132));
    add("32 bit, 10-bit colour, 2-bit alpha", {.bpp = 32, .compression = 3, .infoSize = 108,
                                               .masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}},
        0xFFFFFFFF, 0x800003FF | (512u << 20), qRgba(128, 0, 255, 170));
    add("32 bit, 5-bit colour, no alpha", {.bpp = 32, .compression = 3, .masks = {0x7C00, 0x03E0, 0x001F, 0}},
        0x7FFF, 0x4210, qRgb(132, 132, 132));
    // A 16-bit red is stretched, not cut to its top 8 bits (0x00FF is 1, not
    // 0), in a BMP file and in an icon entry alike.
    const std::array<quint32, 4> r16g8b8{0xFFFF0000, 0x0000FF00, 0x000000FF, 0};
    const quint32 other16 = 0x00FF8001;
    const QRgb expected16 = qRgb(1, 128, 1);
    add("32 bit, 16-bit red", {.bpp = 32, .compression = 3, .masks = r16g8b8}, 0xFFFFFFFF, other16, expected16);
    {
        // The same pixels as the one entry of an icon: a 40-byte header,
        // BITFIELDS, the three masks, the pixels, then the AND mask (clear).
        QByteArray dib;
        for (int v : {40, 2, 2})
            Put32(dib, quint32(v));
        Put16(dib, 1);
        Put16(dib, 32);
        Put32(dib, 3);
        for (int i = 0; i < 5; ++i)
            Put32(dib, 0);
        for (int c = 0; c < 3; ++c)
            Put32(dib, r16g8b8[std::size_t(c)]);
        Put32(dib, 0xFFFFFFFF);
        Put32(dib, other16);
        Put32(dib, 0);
        QByteArray icon;
        for (int v : {0, 1, 1})
            Put16(icon, v);
        Put32(icon, 0x00000202);
        Put16(icon, 1);
        Put16(icon, 32);
        Put32(icon, quint32(dib.size()));
        Put32(icon, 22);
        QTest::newRow("icon entry, 32 bit, 16-bit red") << icon + dib << expected16;
    }
}

void TestBmpGif::maskedPixelsFullRange()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QRgb, second);
    const Picture picture = DecodePicture(bytes);
    QVERIFY2(!picture.isNull(), qPrintable(picture.error));
    const QImage image = picture.image.convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(Hex(image.pixel(0, 0)), Hex(0xFFFFFFFF));
    QCOMPARE(Hex(image.pixel(1, 0)), Hex(second));
    QCOMPARE(Hex(picture.bestFor(QSize(16, 16)).pixel(0, 0)), Hex(0xFFFFFFFF));
}

// Odd widths whose last byte is partly padding: rows alike but for their last
// pixel (a row equal to the one before is not converted again).
void TestBmpGif::paletteRowsDifferingInTheLastByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    for (auto [bpp, w] : {std::pair{1, 13}, {1, 9}, {4, 7}, {4, 1}, {8, 5}}) {
        QByteArray indices;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < w; ++x)
                Put8(indices, x == w - 1 ? y % 2 : (x * 3 + 1) % (1 << bpp));
        QTest::addRow("%d bit, %d wide", bpp, w) << PaletteBmp(w, 4, bpp, indices);
    }
}

void TestBmpGif::paletteRowsDifferingInTheLastByte()
{
    QFETCH(QByteArray, bytes);
    CheckDecodesTo(bytes, QImage::fromData(bytes, "BMP"));
}

// A frame on a larger screen, against Qt's decode.
void TestBmpGif::gifFramePlaced_data()
{
    QTest::addColumn<QByteArray>("bytes");
    auto add = [](const char* name, const GifFixture& g) {
        QTest::newRow(name) << GifFile(g, RandomBytes(qsizetype(g.w) * g.h, 3));
    };
    add("at the top, right of the left edge", {.screenW = 40, .screenH = 30, .left = 5, .w = 20, .h = 30, .background = 3});
    add("at the top left, narrower", {.screenW = 40, .screenH = 30, .w = 31, .h = 30, .background = 9});
    add("at the top, narrower and lower", {.screenW = 40, .screenH = 30, .left = 11, .w = 29, .h = 17, .background = 1});
    add("at the top, interlaced", {.screenW = 40, .screenH = 30, .left = 7, .w = 21, .h = 30, .interlaced = true});
    add("offset, transparent", {.screenW = 40, .screenH = 30, .left = 2, .top = 5, .w = 30, .h = 20, .transparent = 4});
    add("offset, interlaced", {.screenW = 40, .screenH = 30, .left = 3, .top = 6, .w = 30, .h = 20, .interlaced = true});
}

void TestBmpGif::gifFramePlaced()
{
    QFETCH(QByteArray, bytes);
    CheckDecodesTo(bytes, QImage::fromData(bytes, "GIF"));
}

void TestBmpGif::cancelled_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("rle8") << RleBmp(64, 64, 8, Bytes({64, 1, 0, 0, 64, 2, 0, 0, 0, 1}));
    QTest::newRow("rle4, rows skipped") << RleBmp(64, 64, 4, Bytes({0, 2, 0, 9, 7, 0x12, 0, 1}));
    QTest::newRow("8 bit") << PaletteBmp(64, 64, 8, RandomBytes(64 * 64, 5));
    QTest::newRow("gif") << GifFile({.w = 37, .h = 23}, RandomBytes(37 * 23, 6));
}

void TestBmpGif::cancelled()
{
    QFETCH(QByteArray, bytes);
    DecodeControl control;
    control.cancel = true;
    const Picture picture = DecodePicture(bytes, {.control = &control});
    QVERIFY(picture.isNull());
    QCOMPARE(picture.failure, DecodeFailure::Cancelled);
    QVERIFY(!DecodePicture(bytes).isNull());
}

QTEST_MAIN(TestBmpGif)
#include "test_bmp_gif.moc"
