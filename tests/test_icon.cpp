// The icon byte layout: templates, building, splicing and cell addressing.
#include "icon/icon_templates.h"

#include <QBuffer>
#include <QImageReader>
#include <QTest>

#include <numeric>

namespace {
// Assembles the value byte by byte, so the result doesn't depend on the host's byte order or on
// the alignment of `at`. The caller must leave four readable bytes from `at`.
std::uint32_t Le32(ByteView b, std::size_t at)
{
    // Each byte is widened before its shift: a plain uint8_t promotes to int, and 0x80 or more
    // shifted by 24 would reach the sign bit.
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t Le16(ByteView b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }

// Fills a buffer with a sequence set by the seed: seed 3 starts 39, 46, 53. The multiplier 7 is
// odd, so values repeat only after 256 bytes, and a copy shifted by a few bytes shows up as a
// mismatch.
ByteBuffer Pattern(std::size_t size, int seed)
{
    ByteBuffer out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = std::uint8_t((i * 7 + std::size_t(seed) * 13) & 0xFF);
    return out;
}

// Compares two ranges without looking at either size, so both views must hold `count` bytes from
// their start offsets. Tests check sizes separately where they matter.
bool Equal(ByteView a, std::size_t aFrom, ByteView b, std::size_t bFrom, std::size_t count)
{
    return std::equal(a.begin() + aFrom, a.begin() + aFrom + count, b.begin() + bFrom);
}

// Checks the 40-byte bitmap header at `at` for an n by n image. A failing QCOMPARE returns from
// this helper only: the test is marked failed, but its slot runs on.
void CheckInfoHeader(ByteView b, std::size_t at, int n)
{
    QCOMPARE(Le32(b, at), 40u);
    QCOMPARE(Le32(b, at + 4), std::uint32_t(n));
    // An icon's header counts the colour rows and the mask rows together, hence twice the visible
    // height.
    QCOMPARE(Le32(b, at + 8), std::uint32_t(2 * n));
    QCOMPARE(Le16(b, at + 12), 1);
    QCOMPARE(Le16(b, at + 14), 24);
    QCOMPARE(Le32(b, at + 16), 0u);
    // Pixels plus mask: 768 + 64 = 832 for 16, 3072 + 128 = 3200 for 32.
    QCOMPARE(Le32(b, at + 20), n == 16 ? 832u : 3200u);
    for (std::size_t f = 24; f < 40; f += 4)
        QCOMPARE(Le32(b, at + f), 0u);
}

// Checks one 16-byte directory entry. `offset` is where the image data starts, counted from the
// start of that icon and not from the start of the joined template array.
void CheckEntry(ByteView b, std::size_t at, int n, std::uint32_t offset)
{
    QCOMPARE(int(b[at]), n);
    QCOMPARE(int(b[at + 1]), n);
    QCOMPARE(int(b[at + 2]), 0);
    QCOMPARE(int(b[at + 3]), 0);
    QCOMPARE(Le16(b, at + 4), 0);  // wPlanes
    QCOMPARE(Le16(b, at + 6), 0);  // wBitCount
    // The 40-byte header is counted in: 40 + 832 = 872, 40 + 3200 = 3240.
    QCOMPARE(Le32(b, at + 8), n == 16 ? 872u : 3240u);
    QCOMPARE(Le32(b, at + 12), offset);
}

bool AllZero(ByteView b, std::size_t from, std::size_t count)
{
    return std::all_of(b.begin() + from, b.begin() + from + count, [](auto v) { return v == 0; });
}

// Decodes image `index` of the icon with Qt's own reader, a check independent of the offsets used
// elsewhere here. QBuffer only points at `bytes`, so the array must outlive the reading. A failed
// read gives a null image, which the callers' size checks catch.
QImage ReadBack(const ByteBuffer& icon, int index = 0)
{
    QByteArray bytes(reinterpret_cast<const char*>(icon.data()), qsizetype(icon.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    for (int i = 0; i < index; ++i)
        reader.jumpToNextImage();
    return reader.read();
}
}  // namespace

// Qt Test calls the private slots in turn, and cellPositions once for each row that
// cellPositions_data adds. The class has no fields, so each test builds its own buffers and none
// relies on another having run.
class TestIcon : public QObject {
    Q_OBJECT
private slots:
    void templatesAreThreeCompleteIcons()
    {
        // The three icons lie end to end: 894 + 3262 + 4150 = 8306.
        QCOMPARE(IconTemplate().size(), std::size_t(8306));
        const ByteView t16 = Template16(), t32 = Template32(), tb = TemplateBoth();
        QCOMPARE(t16.size(), std::size_t(894));
        QCOMPARE(t32.size(), std::size_t(3262));
        QCOMPARE(tb.size(), std::size_t(4150));
        // Compares addresses, not contents: the views must point into the one array, the last at
        // 894 + 3262 = 4156.
        QCOMPARE(t32.data(), IconTemplate().data() + 894);
        QCOMPARE(tb.data(), IconTemplate().data() + 4156);

        for (auto [t, n] : {std::pair{t16, 16}, std::pair{t32, 32}}) {
            QCOMPARE(Le16(t, 0), 0);
            QCOMPARE(Le16(t, 2), 1);
            QCOMPARE(Le16(t, 4), 1);
            CheckEntry(t, 6, n, 22);
            CheckInfoHeader(t, 22, n);
            // The mask follows the pixels: at 62 + 768 = 830 for 16, at 62 + 3072 = 3134 for 32.
            // Mask rows are padded to four bytes, so both sizes take 4 * n bytes.
            QVERIFY(AllZero(t, 62 + std::size_t(3 * n * n), std::size_t(4 * n)));
        }
        QCOMPARE(Le16(tb, 0), 0);
        QCOMPARE(Le16(tb, 2), 1);
        QCOMPARE(Le16(tb, 4), 2);
        // Two entries make the directory 6 + 2 * 16 = 38 bytes long; the second image starts at 38
        // + 872 = 910.
        CheckEntry(tb, 6, 16, 38);
        CheckEntry(tb, 22, 32, 910);
        CheckInfoHeader(tb, 38, 16);
        CheckInfoHeader(tb, 910, 32);
        QVERIFY(AllZero(tb, 846, 64));
        QVERIFY(AllZero(tb, 4022, 128));
        // The single forms' image data equal the two images of the two-image form.
        QVERIFY(Equal(t16, 22, tb, 38, 872));
        QVERIFY(Equal(t32, 22, tb, 910, 3240));
    }

    // Rows count from the bottom in the file while y counts from the top, so pixel = 62 + 3 * (n *
    // (n - 1 - y) + x). For 16 at (0, 0) that is 62 + 3 * 240 = 782. The mask byte is the mask's
    // start + 4 * (n - 1 - y) + x / 8, here 830 + 60 = 890, and the leftmost cell of a byte is its
    // top bit.
    void cellPositions_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("pixel");
        QTest::addColumn<int>("maskByte");
        QTest::addColumn<int>("maskBit");
        QTest::newRow("16 top-left") << 16 << 0 << 0 << 782 << 890 << 0x80;
        QTest::newRow("16 bottom-left") << 16 << 0 << 15 << 62 << 830 << 0x80;
        QTest::newRow("16 bottom-right") << 16 << 15 << 15 << 107 << 831 << 0x01;
        QTest::newRow("16 top-right") << 16 << 15 << 0 << 827 << 891 << 0x01;
        QTest::newRow("32 top-left") << 32 << 0 << 0 << 3038 << 3258 << 0x80;
        QTest::newRow("32 bottom-right") << 32 << 31 << 31 << 155 << 3137 << 0x01;
        QTest::newRow("32 x16 y31") << 32 << 16 << 31 << 110 << 3136 << 0x80;
        QTest::newRow("32 x24 y0") << 32 << 24 << 0 << 3038 + 72 << 3261 << 0x80;
    }
    void cellPositions()
    {
        QFETCH(int, n);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, pixel);
        QFETCH(int, maskByte);
        QFETCH(int, maskBit);
        QCOMPARE(PixelOffset(n, x, y).value(), std::size_t(pixel));
        const MaskPosition mask{std::size_t(maskByte), std::uint8_t(maskBit)};
        QCOMPARE(MaskBit(n, x, y).value(), mask);
    }

    void outOfRangeGivesNoAnswer()
    {
        // Coordinates equal to n, negative ones, and a size other than 16 or 32.
        for (auto [n, x, y] : {std::tuple{16, 16, 0}, {16, 0, 16}, {16, -1, 0}, {32, 32, 0}, {32, 0, -1}, {24, 0, 0}}) {
            QVERIFY(!PixelOffset(n, x, y));
            QVERIFY(!MaskBit(n, x, y));
        }
        QVERIFY(MakeSingleIcon(16, Pattern(767, 0)).empty());
        QVERIFY(MakeSingleIcon(16, Pattern(3072, 0)).empty());
        // 1728 is 3 * 24 * 24, so the array fits its stated size and only the size itself can be
        // refused.
        QVERIFY(MakeSingleIcon(24, Pattern(1728, 0)).empty());
        QVERIFY(MakeBothIcon(Pattern(768, 0), Pattern(3071, 0)).empty());
        QVERIFY(MakeBothIcon({}, {}).empty());
        const ByteBuffer both = MakeBothIcon(Pattern(768, 1), Pattern(3072, 2));
        QVERIFY(SpliceIntoBothIcon(ByteBuffer(894), MakeSingleIcon(16, Pattern(768, 1)),
                                   MakeSingleIcon(32, Pattern(3072, 1))).empty());
        QVERIFY(SpliceIntoBothIcon(both, ByteBuffer(893), MakeSingleIcon(32, Pattern(3072, 1))).empty());
        // Cell (0, 0) would lie at bytes 782 and 890, past the end. The setters must report
        // failure and leave the buffer unchanged.
        ByteBuffer shortIcon(100);
        QVERIFY(!SetMaskBit(shortIcon, 16, 0, 0, true));
        QVERIFY(!SetPixelBytes(shortIcon, 16, 0, 0, {1, 2, 3}));
        QCOMPARE(shortIcon, ByteBuffer(100));
    }

    void makeSingleIcon()
    {
        for (int n : {16, 32}) {
            const std::size_t size = 3 * std::size_t(n * n);
            const ByteBuffer pixels = Pattern(size, n);
            const ByteBuffer icon = MakeSingleIcon(n, pixels);
            const ByteView tpl = n == 16 ? Template16() : Template32();
            QCOMPARE(icon.size(), tpl.size());
            QVERIFY(Equal(icon, 0, tpl, 0, 62));
            QVERIFY(Equal(icon, 62, pixels, 0, size));
            QVERIFY(AllZero(icon, 62 + size, std::size_t(4 * n)));
        }
    }

    void makeBothIconAndSplice()
    {
        const ByteBuffer p16 = Pattern(768, 3), p32 = Pattern(3072, 4);
        const ByteBuffer both = MakeBothIcon(p16, p32);
        QCOMPARE(both.size(), std::size_t(4150));
        QVERIFY(Equal(both, 0, TemplateBoth(), 0, 78));
        QVERIFY(Equal(both, 78, p16, 0, 768));
        // These 104 bytes are the first image's 64 mask bytes and the second image's 40-byte
        // header.
        QVERIFY(Equal(both, 846, TemplateBoth(), 846, 104));
        QVERIFY(Equal(both, 950, p32, 0, 3072));
        QVERIFY(Equal(both, 4022, TemplateBoth(), 4022, 128));

        // Splicing fresh single icons of the same arrays gives the same bytes.
        const ByteBuffer fresh = MakeBothIcon(Pattern(768, 9), Pattern(3072, 9));
        // `fresh` starts from other pixels, so equality shows that both images were replaced in
        // full.
        QCOMPARE(SpliceIntoBothIcon(fresh, MakeSingleIcon(16, p16), MakeSingleIcon(32, p32)), both);

        // Edited masks travel with the image data; the directory stays.
        ByteBuffer e16 = MakeSingleIcon(16, p16), e32 = MakeSingleIcon(32, p32);
        // Cell (3, 4) is bit 0x10 of byte 830 + 4 * 11 = 874.
        QVERIFY(SetMaskBit(e16, 16, 3, 4, true));
        QVERIFY(SetMaskBit(e32, 32, 30, 1, true));
        const ByteBuffer spliced = SpliceIntoBothIcon(both, e16, e32);
        QVERIFY(Equal(spliced, 0, both, 0, 38));
        // Image data starts at 22 in a single icon but at 38 or 910 in the joined one. Header,
        // pixels and mask move as one block.
        QVERIFY(Equal(spliced, 38, e16, 22, 872));
        QVERIFY(Equal(spliced, 910, e32, 22, 3240));

        // Taken out again, each image is the single icon that went in.
        QCOMPARE(SingleIconFrom(spliced, 16), e16);
        QCOMPARE(SingleIconFrom(spliced, 32), e32);
        QCOMPARE(SingleIconFrom(e16, 16), e16);
        QCOMPARE(MaskBitIsSet(e16, 16, 3, 4), std::optional<bool>(true));
        QCOMPARE(MaskBitIsSet(e16, 16, 4, 4), std::optional<bool>(false));
        QCOMPARE(MaskBitIsSet(e32, 32, 30, 1), std::optional<bool>(true));
        QVERIFY(SingleIconFrom(e16, 32).empty());
        QVERIFY(SingleIconFrom(ByteBuffer(4149), 16).empty());
        // A size that doesn't match the icon gives an empty optional, which is distinct from a
        // clear bit.
        QVERIFY(!MaskBitIsSet(e16, 32, 0, 0));
    }

    void pixelBytesAreBlueGreenRed()
    {
        const std::array<std::uint8_t, 3> expected{0xFF, 0x80, 0x00};
        // The input holds red in its lowest byte, the output puts blue first.
        QCOMPARE(PixelBytes(0x00FF8000u), expected);  // red 0, green 128, blue 255
        const std::array<std::uint8_t, 3> rgb123{3, 2, 1};
        QCOMPARE(PixelBytes(0x00030201u), rgb123);
    }

    void maskRowsAreLittleEndianOfTheirWidth()
    {
        ByteBuffer icon = MakeSingleIcon(16, Pattern(768, 5));
        for (int x = 0; x < 16; ++x)
            QVERIFY(SetMaskBit(icon, 16, x, 7, true));
        // Row y = 7 is the ninth from the bottom: 830 + 4 * 8 = 862.
        const std::size_t row = 830 + 4 * (15 - 7);
        QCOMPARE(int(icon[row]), 0xFF);
        QCOMPARE(int(icon[row + 1]), 0xFF);
        QCOMPARE(int(icon[row + 2]), 0);  // the spare bytes of a 16-pixel row
        QCOMPARE(int(icon[row + 3]), 0);
        QVERIFY(SetMaskBit(icon, 16, 9, 7, false));
        // x = 9 is the second bit from the top of the second byte: 0xFF without 0x40 is 0xBF.
        QCOMPARE(int(icon[row + 1]), 0xBF);
        QVERIFY(SetMaskBit(icon, 16, 9, 7, true));
        QVERIFY(SetMaskBit(icon, 16, 9, 7, true));  // setting twice keeps it set
        QCOMPARE(int(icon[row + 1]), 0xFF);

        ByteBuffer icon32 = MakeSingleIcon(32, Pattern(3072, 6));
        QVERIFY(SetMaskBit(icon32, 32, 24, 0, true));
        QCOMPARE(int(icon32[3258 + 3]), 0x80);
        QVERIFY(AllZero(icon32, 3258, 3));
    }

    void iconsReadBackInQtsReader()
    {
        ByteBuffer p16(768), p32(3072);
        for (std::size_t i = 0; i < 256; ++i) {  // bottom-up rows: the first triple is the bottom-left pixel
            p16[3 * i] = std::uint8_t(i);          // blue
            p16[3 * i + 1] = 10;                   // green
            p16[3 * i + 2] = std::uint8_t(255 - i);  // red
        }
        // Green rises from 0 at the bottom left to 1023 / 4 = 255 at the top right, so a flipped
        // image would fail the two corner checks below.
        for (std::size_t i = 0; i < 1024; ++i)
            p32[3 * i + 1] = std::uint8_t(i / 4);
        // QColor comparison includes alpha, so these checks also need the clear mask to read back
        // as opaque.
        const auto check16 = [&](const QImage& image) {
            QCOMPARE(image.size(), QSize(16, 16));
            QCOMPARE(image.pixelColor(0, 15), QColor(255, 10, 0));
            QCOMPARE(image.pixelColor(1, 15), QColor(254, 10, 1));
            QCOMPARE(image.pixelColor(15, 0), QColor(0, 10, 255));
        };
        check16(ReadBack(MakeSingleIcon(16, p16)));
        const ByteBuffer both = MakeBothIcon(p16, p32);
        check16(ReadBack(both, 0));
        const QImage big = ReadBack(both, 1);
        QCOMPARE(big.size(), QSize(32, 32));
        QCOMPARE(big.pixelColor(31, 0), QColor(0, 255, 0));
        QCOMPARE(big.pixelColor(0, 31), QColor(0, 0, 0));
    }
};

QTEST_MAIN(TestIcon)
#include "test_icon.moc"
