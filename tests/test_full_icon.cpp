// The full icon set's byte layout: 32-bit DIB entries with their mask, the
// directory and the data in its order, refusals, and a round trip through
// Qt's own ico reader.
#include "icon/full_icon.h"

#include <QBuffer>
#include <QImageReader>
#include <QTest>

namespace {
std::uint32_t Le32(ByteView b, std::size_t at) { return icon_bytes::ReadLe(b, at, 4); }
std::uint16_t Le16(ByteView b, std::size_t at) { return std::uint16_t(icon_bytes::ReadLe(b, at, 2)); }

// Red = x, green = y, blue a mix, and alphas on both sides of the mask's
// threshold (0, 1, 127, 128, 254, 255) spread over rows and columns.
RgbaImage Pattern(int n, int seed = 0)
{
    static constexpr std::uint8_t alphas[] = {255, 0, 127, 128, 1, 254, 200, 64};
    RgbaImage image{n, std::vector<std::uint8_t>(4 * std::size_t(n) * std::size_t(n))};
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            std::uint8_t* p = &image.rgba[4 * std::size_t(y * n + x)];
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = std::uint8_t(x * 7 + y * 13 + seed);
            p[3] = alphas[(x + 3 * y + seed) % 8];
        }
    return image;
}

RgbaImage Filled(int n, std::array<std::uint8_t, 4> rgba)
{
    RgbaImage image{n, {}};
    for (int i = 0; i < n * n; ++i)
        image.rgba.insert(image.rgba.end(), rgba.begin(), rgba.end());
    return image;
}

// What a reader should give back: the input with alpha-0 pixels as 0,0,0,0.
QRgb Expected(const RgbaImage& image, int x, int y)
{
    const std::uint8_t* p = &image.rgba[4 * std::size_t(y * image.size + x)];
    return p[3] == 0 ? 0u : qRgba(p[0], p[1], p[2], p[3]);
}

ByteBuffer Sub(ByteView b, std::size_t from, std::size_t count)
{
    return ByteBuffer(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(from + count));
}

QByteArray Bytes(ByteView b) { return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())); }

QList<QImage> ReadAll(const ByteBuffer& icon, const char* format)
{
    QByteArray bytes = Bytes(icon);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    QList<QImage> images;
    do {
        const QImage image = reader.read();
        if (image.isNull())
            return {};
        images.append(image);
    } while (reader.jumpToNextImage());
    return images;
}

// Compares every pixel of `read` with `image`, exactly. Qt's ico reader gives
// the DIB entries premultiplied (it puts the AND mask through
// QImage::setAlphaChannel, which leaves partial alpha as it is but
// premultiplies), so those are compared with the premultiplied input.
bool SamePixels(const QImage& read, const RgbaImage& image)
{
    if (read.size() != QSize(image.size, image.size))
        return false;
    const bool premultiplied = read.format() == QImage::Format_ARGB32_Premultiplied;
    if (!premultiplied && read.format() != QImage::Format_ARGB32) {
        qWarning("size %d: format %d", image.size, int(read.format()));
        return false;
    }
    for (int y = 0; y < image.size; ++y)
        for (int x = 0; x < image.size; ++x) {
            const QRgb want = premultiplied ? qPremultiply(Expected(image, x, y)) : Expected(image, x, y);
            if (read.pixel(x, y) != want) {
                qWarning("size %d pixel (%d, %d): read %08x, expected %08x%s", image.size, x, y, read.pixel(x, y),
                         want, premultiplied ? " premultiplied" : "");
                return false;
            }
        }
    return true;
}

std::vector<RgbaImage> Set(std::initializer_list<int> sizes)
{
    std::vector<RgbaImage> images;
    for (int n : sizes)
        images.push_back(Pattern(n, n));
    return images;
}
}  // namespace

class TestFullIcon : public QObject {
    Q_OBJECT
private slots:
    // The BITMAPINFOHEADER of a DIB entry, field by field.
    void dibHeader_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("entrySize");
        QTest::addColumn<int>("sizeImage");  // pixels + mask
        QTest::newRow("1") << 1 << 48 << 8;
        QTest::newRow("16") << 16 << 1128 << 1088;
        QTest::newRow("24") << 24 << 2440 << 2400;
        QTest::newRow("32") << 32 << 4264 << 4224;
        QTest::newRow("33") << 33 << 4660 << 4620;
        QTest::newRow("48") << 48 << 9640 << 9600;
        QTest::newRow("64") << 64 << 16936 << 16896;
        QTest::newRow("128") << 128 << 67624 << 67584;
        QTest::newRow("255") << 255 << 268300 << 268260;
        QTest::newRow("256") << 256 << 270376 << 270336;
    }
    void dibHeader()
    {
        QFETCH(int, n);
        QFETCH(int, entrySize);
        QFETCH(int, sizeImage);
        const ByteBuffer dib = MakeDibEntry(Pattern(n));
        QCOMPARE(dib.size(), std::size_t(entrySize));
        QCOMPARE(Le32(dib, 0), 40u);              // biSize
        QCOMPARE(Le32(dib, 4), std::uint32_t(n));      // biWidth
        QCOMPARE(Le32(dib, 8), std::uint32_t(2 * n));  // biHeight: pixels and mask
        QCOMPARE(Le16(dib, 12), 1);               // biPlanes
        QCOMPARE(Le16(dib, 14), 32);              // biBitCount
        QCOMPARE(Le32(dib, 16), 0u);              // BI_RGB
        QCOMPARE(Le32(dib, 20), std::uint32_t(sizeImage));
        for (std::size_t at = 24; at < 40; at += 4)  // resolution and palette counts
            QCOMPARE(Le32(dib, at), 0u);
    }

    // Worked positions inside a DIB entry (offsets from the entry's start):
    // the pixel's blue, green, red, alpha and its mask bit.
    void dibCells_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");  // from the top
        QTest::addColumn<int>("alpha");
        QTest::addColumn<int>("pixel");
        QTest::addColumn<int>("maskByte");
        QTest::addColumn<int>("maskBit");
        QTest::addColumn<bool>("transparent");
        QTest::newRow("1 only pixel, alpha 255") << 1 << 0 << 0 << 255 << 40 << 44 << 0x80 << false;
        QTest::newRow("16 top-left, alpha 0") << 16 << 0 << 0 << 0 << 1000 << 1124 << 0x80 << true;
        QTest::newRow("16 bottom-right, alpha 127") << 16 << 15 << 15 << 127 << 100 << 1065 << 0x01 << true;
        QTest::newRow("24 top-left, alpha 128") << 24 << 0 << 0 << 128 << 2248 << 2436 << 0x80 << false;
        QTest::newRow("24 x9 top, alpha 1") << 24 << 9 << 0 << 1 << 2284 << 2437 << 0x40 << true;
        QTest::newRow("24 bottom-right, alpha 0") << 24 << 23 << 23 << 0 << 132 << 2346 << 0x01 << true;
        QTest::newRow("32 top-right, alpha 127") << 32 << 31 << 0 << 127 << 4132 << 4263 << 0x01 << true;
        QTest::newRow("33 x32 top, alpha 0") << 33 << 32 << 0 << 0 << 4392 << 4656 << 0x80 << true;
        QTest::newRow("48 top-left, alpha 254") << 48 << 0 << 0 << 254 << 9064 << 9632 << 0x80 << false;
        QTest::newRow("48 bottom-right, alpha 0") << 48 << 47 << 47 << 0 << 228 << 9261 << 0x01 << true;
        QTest::newRow("64 x32 bottom, alpha 64") << 64 << 32 << 63 << 64 << 168 << 16428 << 0x80 << true;
        QTest::newRow("128 top-right, alpha 1") << 128 << 127 << 0 << 1 << 65572 << 67623 << 0x01 << true;
        QTest::newRow("255 x254 top, alpha 127") << 255 << 254 << 0 << 127 << 260136 << 268299 << 0x02 << true;
    }
    void dibCells()
    {
        QFETCH(int, n);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, alpha);
        QFETCH(int, pixel);
        QFETCH(int, maskByte);
        QFETCH(int, maskBit);
        QFETCH(bool, transparent);
        RgbaImage image = Pattern(n);
        std::uint8_t* in = &image.rgba[4 * std::size_t(y * n + x)];
        in[0] = 0xC1;  // a colour that appears nowhere else in the pattern's blue-green-red order
        in[1] = 0xB2;
        in[2] = 0xA3;
        in[3] = std::uint8_t(alpha);
        const ByteBuffer dib = MakeDibEntry(image);
        const std::size_t at = std::size_t(pixel);
        // Blue, green, red, alpha; a pixel of alpha 0 is written black.
        const ByteBuffer want = alpha == 0 ? ByteBuffer{0, 0, 0, 0} : ByteBuffer{0xA3, 0xB2, 0xC1, std::uint8_t(alpha)};
        QCOMPARE(Sub(dib, at, 4), want);
        QCOMPARE((dib[std::size_t(maskByte)] & maskBit) != 0, transparent);
    }

    // A fully transparent image sets exactly n bits in each mask row and leaves
    // the padding up to the next 4 bytes zero, for widths that do and do not fill it.
    void maskRowsArePadded_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QByteArray>("row");
        QTest::newRow("1") << 1 << QByteArray::fromHex("80000000");
        QTest::newRow("5") << 5 << QByteArray::fromHex("f8000000");
        QTest::newRow("16") << 16 << QByteArray::fromHex("ffff0000");
        QTest::newRow("24") << 24 << QByteArray::fromHex("ffffff00");
        QTest::newRow("32") << 32 << QByteArray::fromHex("ffffffff");
        QTest::newRow("33") << 33 << QByteArray::fromHex("ffffffff80000000");
        QTest::newRow("48") << 48 << QByteArray::fromHex("ffffffffffff0000");
        QTest::newRow("100") << 100 << QByteArray::fromHex("fffffffffffffffffffffffff0000000");
    }
    void maskRowsArePadded()
    {
        QFETCH(int, n);
        QFETCH(QByteArray, row);
        const ByteBuffer dib = MakeDibEntry(Filled(n, {10, 20, 30, 0}));
        const std::size_t maskStart = 40 + 4 * std::size_t(n * n);
        QCOMPARE(dib.size(), maskStart + std::size_t(row.size() * n));
        for (int r = 0; r < n; ++r)
            QCOMPARE(Bytes(Sub(dib, maskStart + std::size_t(r * row.size()), std::size_t(row.size()))), row);
        // An opaque image has an all-zero mask.
        const ByteBuffer opaque = MakeDibEntry(Filled(n, {10, 20, 30, 255}));
        QVERIFY(std::all_of(opaque.begin() + std::ptrdiff_t(maskStart), opaque.end(), [](auto v) { return v == 0; }));
    }

    // The usual set: directory fields in the given order, the data back to
    // back in the same order right after the directory, each the entry its
    // own function makes; 256 is a DIB like the others.
    void directoryOfTheUsualSet()
    {
        const std::vector<RgbaImage> images = Set({16, 24, 32, 48, 64, 128, 256});
        const ByteBuffer icon = MakeFullIcon(images);
        QVERIFY(!icon.empty());
        QCOMPARE(Le16(icon, 0), 0);  // idReserved
        QCOMPARE(Le16(icon, 2), 1);  // idType: icon
        QCOMPARE(Le16(icon, 4), 7);  // idCount

        struct Entry {
            int side;  // the directory's byte: 0 stands for 256
            std::uint32_t bytes;
            std::uint32_t offset;
        };
        const Entry entries[] = {{16, 1128, 118},     {24, 2440, 1246},    {32, 4264, 3686},  {48, 9640, 7950},
                                 {64, 16936, 17590},  {128, 67624, 34526}, {0, 270376, 102150}};
        for (std::size_t i = 0; i < 7; ++i) {
            const std::size_t at = 6 + 16 * i;
            const Entry& e = entries[i];
            QCOMPARE(int(icon[at]), e.side);      // bWidth
            QCOMPARE(int(icon[at + 1]), e.side);  // bHeight
            QCOMPARE(int(icon[at + 2]), 0);       // bColorCount
            QCOMPARE(int(icon[at + 3]), 0);       // bReserved
            QCOMPARE(Le16(icon, at + 4), 1);      // wPlanes
            QCOMPARE(Le16(icon, at + 6), 32);     // wBitCount
            QCOMPARE(Le32(icon, at + 8), e.bytes);
            QCOMPARE(Le32(icon, at + 12), e.offset);
            QCOMPARE(Sub(icon, e.offset, e.bytes), MakeDibEntry(images[i]));
        }
        QCOMPARE(icon.size(), std::size_t(102150 + 270376));

        // Any order: the data follow the directory in its order.
        const ByteBuffer small = MakeFullIcon(Set({256, 32, 16}));
        QCOMPARE(Le32(small, 6 + 12), 54u);
        QCOMPARE(Le32(small, 6 + 16 + 12), 54u + 270376u);
        QCOMPARE(Le32(small, 6 + 32 + 12), 54u + 270376u + 4264u);
        QCOMPARE(small.size(), std::size_t(54 + 270376 + 4264 + 1128));
    }

    // Qt's ico reader reads every entry back to the pixels that
    // went in (alpha-0 pixels black), in the file's order.
    void qtReadsItBack_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("usual set") << QList<int>{16, 24, 32, 48, 64, 128, 256};
        QTest::newRow("16 and 32 only") << QList<int>{16, 32};
        QTest::newRow("odd sizes, any order") << QList<int>{255, 1, 33, 20, 5};
        QTest::newRow("256 first") << QList<int>{256, 16};
    }
    void qtReadsItBack()
    {
        QFETCH(QList<int>, sizes);
        std::vector<RgbaImage> images;
        for (int n : sizes)
            images.push_back(Pattern(n, n));
        const QList<QImage> read = ReadAll(MakeFullIcon(images), "ico");
        QCOMPARE(read.size(), sizes.size());
        for (std::size_t i = 0; i < images.size(); ++i)
            QVERIFY2(SamePixels(read[qsizetype(i)], images[i]), qPrintable(QString("entry %1").arg(i)));
    }

    // Nothing half-made: any bad image, a repeated size or no image at all
    // gives an empty buffer.
    void badInputGivesNothing_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<int>("broken");      // index of the image whose byte count is off, or -1
        QTest::addColumn<int>("extraBytes");  // added to that image's byte count
        QTest::newRow("no images") << QList<int>{} << -1 << 0;
        QTest::newRow("size 0") << QList<int>{16, 0} << -1 << 0;
        QTest::newRow("size -16") << QList<int>{16, -16} << -1 << 0;
        QTest::newRow("size 257") << QList<int>{16, 257} << -1 << 0;
        QTest::newRow("a byte short") << QList<int>{16, 32} << 1 << -1;
        QTest::newRow("a pixel too many") << QList<int>{16, 32} << 0 << 4;
        QTest::newRow("256 a byte short") << QList<int>{16, 256} << 1 << -1;
        QTest::newRow("16 twice") << QList<int>{16, 32, 16} << -1 << 0;
        QTest::newRow("256 twice") << QList<int>{256, 16, 256} << -1 << 0;
    }
    void badInputGivesNothing()
    {
        QFETCH(QList<int>, sizes);
        QFETCH(int, broken);
        QFETCH(int, extraBytes);
        std::vector<RgbaImage> images;
        for (int n : sizes)
            images.push_back(n > 0 && n <= 256 ? Pattern(n) : RgbaImage{n, std::vector<std::uint8_t>(std::size_t(4 * n * n))});
        if (broken >= 0)
            images[std::size_t(broken)].rgba.resize(std::size_t(qsizetype(images[std::size_t(broken)].rgba.size()) + extraBytes));
        QVERIFY(MakeFullIcon(images).empty());
        for (const RgbaImage& image : images)
            if (image.size < 1 || image.size > 256 ||
                image.rgba.size() != 4 * std::size_t(image.size) * std::size_t(image.size)) {
                QVERIFY(MakeDibEntry(image).empty());
            }
    }

    void directoryRefusesWhatItCannotHold()
    {
        QVERIFY(MakeIconDirectory({}).empty());
        for (int side : {0, 257, -1}) {
            const IconDirEntry entries[] = {{16, 1128, 38}, {side, 100, 1166}};
            QVERIFY(MakeIconDirectory(entries).empty());
        }
        // An image may not start inside the directory.
        const IconDirEntry overlapping[] = {{16, 1128, 37}, {32, 100, 1166}};
        QVERIFY(MakeIconDirectory(overlapping).empty());
        // Offsets are 32 bits: an image that would end past them is refused.
        const IconDirEntry huge[] = {{16, 0x100, 38}, {32, 0x100, 0xFFFFFF00u}};
        QVERIFY(MakeIconDirectory(huge).empty());
        const IconDirEntry fits[] = {{16, 0x100, 38}, {32, 0xFF, 0xFFFFFF00u}};
        const ByteBuffer dir = MakeIconDirectory(fits);
        QCOMPARE(dir.size(), std::size_t(38));
        QCOMPARE(Le32(dir, 6 + 16 + 8), 0xFFu);
        QCOMPARE(Le32(dir, 6 + 16 + 12), 0xFFFFFF00u);
    }
};

QTEST_MAIN(TestFullIcon)
#include "test_full_icon.moc"
