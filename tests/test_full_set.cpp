// Saving the full icon set through the real window: the save dialog's second
// file type, from the picture on disk to the .ico file, read back with Qt's
// own ico reader.
#include "convert/workflow.h"
#include "icon/full_icon.h"
#include "tests/support/test_app.h"
#include "ui/colour.h"
#include "ui/files.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <algorithm>
#include <cstring>

namespace {

const QString kFullSet = QStringLiteral("完整图标（16–256，含半透明）");

QString Write(const QTemporaryDir& dir, const QString& name, const QImage& image)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(Encode(image, "PNG")) < 0)
        return {};
    return path;
}

QImage Solid(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Opaque on the left half, transparent on the right: every size's cells are
// covered wholly or not at all.
QImage HalfLogo()
{
    QImage image(512, 512, QImage::Format_ARGB32);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x)
            image.setPixel(x, y, x < 256 ? qRgba(240, 120, 10, 255) : qRgba(0, 0, 0, 0));
    return image;
}

// One colour whose alpha rises by one a column: at 256 a pixel's alpha is
// its column; at n a cell's the mean of its columns, rounded half up.
QImage AlphaRamp()
{
    QImage image(256, 256, QImage::Format_ARGB32);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            image.setPixel(x, y, qRgba(30, 90, 200, x));
    return image;
}

std::uint32_t Le(const QByteArray& b, qsizetype at, int width)
{
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | std::uint8_t(b[at + i]);
    return v;
}

// What a pixel of entry n at (x, y) should be.
using Expect = QRgb (*)(int n, int x, int y);

// A pixel of AlphaRamp's entry n: column c covers [c * n, (c + 1) * n) units,
// cell x [x * 256, (x + 1) * 256); alpha their mean, rounded half up.
QRgb RampPixel(int n, int x, int)
{
    std::int64_t sum = 0;
    for (std::int64_t c = 0; c < 256; ++c) {
        const std::int64_t lo = std::max<std::int64_t>(c * n, x * 256), hi = std::min<std::int64_t>((c + 1) * n, (x + 1) * 256);
        if (hi > lo)
            sum += c * (hi - lo);
    }
    const int alpha = int((2 * sum + 256) / 512);
    return alpha == 0 ? qRgba(0, 0, 0, 0) : qRgba(30, 90, 200, alpha);
}

}  // namespace

class TestFullSet : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

    // Converts `pictures` in `form`, then saves the full set; the file's bytes.
    QByteArray SaveFullSet(TestApp& app, IconSize form, const QStringList& pictures)
    {
        app.choose(form);
        app.dialogs.fileAnswers.clear();
        for (const QString& p : pictures)
            app.dialogs.fileAnswers.append(dialogs::FileChoice(p));
        QTest::mouseClick(app.window->选择图片, Qt::LeftButton);
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        const QString target = dir.filePath(QStringLiteral("set"));
        QFile::remove(target + ".ico");
        app.dialogs.fileAnswers = {dialogs::FileChoice(target, 1)};
        QTest::mouseClick(app.window->保存, Qt::LeftButton);
        QFile file(target + ".ico");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    // Every form and kind of picture: the entries, their layout, and their
    // pixels as Qt's ico reader gives them back.
    void savesEveryEntry_data()
    {
        QTest::addColumn<int>("form");
        QTest::addColumn<QStringList>("pictures");
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<quintptr>("expect");
        const QString red = Write(dir, "red.png", Solid({40, 30}, qRgb(200, 10, 20)));
        const QString small = Write(dir, "small.png", Solid({20, 14}, qRgb(90, 40, 160)));
        const QString blue = Write(dir, "blue.png", Solid({300, 300}, qRgb(5, 30, 220)));
        const QString green = Write(dir, "green.png", Solid({300, 300}, qRgb(20, 160, 40)));
        const QString logo = Write(dir, "logo.png", HalfLogo());
        const QString ramp = Write(dir, "ramp.png", AlphaRamp());
        const QString wide = Write(dir, "wide.png", Solid({40, 20}, qRgb(120, 200, 30)));
        const QString tiny = Write(dir, "tiny.png", Solid({20, 20}, qRgb(250, 200, 0)));
        const QString half = Write(dir, "half.png", Solid({32, 32}, qRgba(200, 60, 10, 128)));
        const QList<int> all{16, 24, 32, 48, 64, 128, 256};
        QTest::newRow("single 16, smaller than 48: 16, 24 and 32 only")
            << int(IconSize::Single16) << QStringList{red} << QList<int>{16, 24, 32}
            << quintptr(+[](int, int, int) { return qRgb(200, 10, 20); });
        QTest::newRow("single 32, smaller than 24: 16 and 32 only")
            << int(IconSize::Single32) << QStringList{small} << QList<int>{16, 32}
            << quintptr(+[](int, int, int) { return qRgb(90, 40, 160); });
        QTest::newRow("single 16, 40 x 20: 24 kept, the larger side decides")
            << int(IconSize::Single16) << QStringList{wide} << QList<int>{16, 24, 32}
            << quintptr(+[](int, int, int) { return qRgb(120, 200, 30); });
        QTest::newRow("single 32, every size") << int(IconSize::Single32) << QStringList{blue} << all
                                               << quintptr(+[](int, int, int) { return qRgb(5, 30, 220); });
        QTest::newRow("both: 16 and 24 from the first picture, the rest from the second")
            << int(IconSize::Both) << QStringList{green, blue} << all
            << quintptr(+[](int n, int, int) { return n < 32 ? qRgb(20, 160, 40) : qRgb(5, 30, 220); });
        QTest::newRow("both, 20 x 20 first: 24 left out, the first picture decides")
            << int(IconSize::Both) << QStringList{tiny, blue} << QList<int>{16, 32, 48, 64, 128, 256}
            << quintptr(+[](int n, int, int) { return n < 32 ? qRgb(250, 200, 0) : qRgb(5, 30, 220); });
        QTest::newRow("both, covered exactly half: 16 and 32 keep alpha 128, mask clear")
            << int(IconSize::Both) << QStringList{half, half} << QList<int>{16, 24, 32}
            << quintptr(+[](int, int, int) { return qRgba(200, 60, 10, 128); });
        QTest::newRow("transparent logo") << int(IconSize::Single32) << QStringList{logo} << all
                                          << quintptr(+[](int n, int x, int) {
                                                 return x < n / 2 ? qRgba(240, 120, 10, 255) : qRgba(0, 0, 0, 0);
                                             });
        QTest::newRow("soft edges: alpha is the coverage, colour not premultiplied")
            << int(IconSize::Single16) << QStringList{ramp} << all << quintptr(&RampPixel);
        QTest::newRow("both, soft edges: 32 and up from the second picture")
            << int(IconSize::Both) << QStringList{green, ramp} << all
            << quintptr(+[](int n, int x, int y) { return n < 32 ? qRgb(20, 160, 40) : RampPixel(n, x, y); });
    }
    void savesEveryEntry()
    {
        QFETCH(int, form);
        QFETCH(QStringList, pictures);
        QFETCH(QList<int>, sizes);
        QFETCH(quintptr, expect);
        const auto pixel = reinterpret_cast<Expect>(expect);
        TestApp app;
        const QByteArray file = SaveFullSet(app, IconSize(form), pictures);
        for (const ShownBox& box : app.dialogs.boxes)
            QVERIFY2(box.flags != 48, qPrintable(box.text));
        QCOMPARE(app.dialogs.fileRequests.last().filter, QStringLiteral("图标文件|*.ico|") + kFullSet + "|*.ico");
        QVERIFY(app.state.OutputIcon.empty());  // saved: the window is reset as after any save

        // The directory: the sizes in order, 32 bits, each image a DIB (256
        // too) whose data follow the one before it.
        QVERIFY(file.size() > 6);
        QCOMPARE(Le(file, 0, 2), 0u);
        QCOMPARE(Le(file, 2, 2), 1u);
        QCOMPARE(int(Le(file, 4, 2)), sizes.size());
        qsizetype next = 6 + 16 * sizes.size();
        for (int i = 0; i < sizes.size(); ++i) {
            const qsizetype e = 6 + 16 * i;
            const int n = sizes[i];
            QCOMPARE(int(std::uint8_t(file[e])), n % 256);
            QCOMPARE(int(std::uint8_t(file[e + 1])), n % 256);
            QCOMPARE(Le(file, e + 4, 2), 1u);
            QCOMPARE(Le(file, e + 6, 2), 32u);
            const qsizetype at = qsizetype(Le(file, e + 12, 4));
            QCOMPARE(at, next);
            next += qsizetype(Le(file, e + 8, 4));
            QCOMPARE(Le(file, at, 4), 40u);                       // BITMAPINFOHEADER
            QCOMPARE(int(Le(file, at + 8, 4)), 2 * n);            // pixels and mask
            QCOMPARE(Le(file, at + 14, 2), 32u);
            // The AND mask is set exactly where alpha is below one half.
            const qsizetype mask = at + 40 + qsizetype(n) * n * 4;
            const int rowBytes = (n + 31) / 32 * 4;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const bool set = std::uint8_t(file[mask + qsizetype(n - 1 - y) * rowBytes + x / 8]) & (0x80 >> (x % 8));
                    QVERIFY2(set == (qAlpha(pixel(n, x, y)) < 128),
                             qPrintable(QStringLiteral("%1: mask at (%2, %3)").arg(n).arg(x).arg(y)));
                }
        }
        QCOMPARE(file.size(), next);

        // The pixels, as Qt's ico reader gives them (premultiplied, for DIBs).
        QBuffer buffer;
        buffer.setData(file);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "ico");
        QCOMPARE(reader.imageCount(), sizes.size());
        for (int i = 0; i < sizes.size(); ++i) {
            QVERIFY(reader.jumpToImage(i));
            const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
            const int n = sizes[i];
            QCOMPARE(image.size(), QSize(n, n));
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const QRgb got = image.pixel(x, y), want = pixel(n, x, y);
                    QVERIFY2(qAlpha(got) == qAlpha(want),
                             qPrintable(QStringLiteral("%1: (%2, %3) alpha %4, want %5").arg(n).arg(x).arg(y).arg(qAlpha(got)).arg(qAlpha(want))));
                    // Colour read back through premultiplying: within 1 where at least half covered.
                    if (qAlpha(want) >= 128)
                        for (int shift : {0, 8, 16})
                            QVERIFY2(std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)) <= 1,
                                     qPrintable(QStringLiteral("%1: (%2, %3) %4").arg(n).arg(x).arg(y).arg(got, 8, 16)));
                }
        }
    }

    // The 16 and 32 images hold what the editor committed: a painted cell
    // opaque in its colour, a cell made transparent with alpha 0. The other
    // sizes come from the picture.
    void editsCarryOver()
    {
        TestApp app;
        const QString logo = Write(dir, "logo2.png", HalfLogo());
        app.choose(IconSize::Both);
        app.dialogs.fileAnswers = {dialogs::FileChoice(logo), dialogs::FileChoice(logo)};
        QTest::mouseClick(app.window->选择图片, Qt::LeftButton);
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        // What the editor's 确定 leaves in the icon, in each image: a cell of
        // the opaque half painted, one made transparent, one of the
        // transparent half painted. No channel of a colour equals another,
        // so a colour written in the wrong byte order shows.
        struct Edit {
            int n, x, y;
            QRgb to;  // alpha 0: made transparent
        };
        const Edit edits[] = {
            {32, 0, 0, qRgb(220, 40, 90)}, {32, 1, 0, qRgba(0, 0, 0, 0)}, {32, 20, 0, qRgb(30, 200, 120)},
            {16, 0, 15, qRgb(200, 0, 0)},  {16, 1, 15, qRgba(0, 0, 0, 0)}, {16, 12, 3, qRgb(10, 60, 230)},
        };
        ByteBuffer icon32 = SingleIconFrom(app.state.OutputIcon, 32);
        ByteBuffer icon16 = SingleIconFrom(app.state.OutputIcon, 16);
        for (const Edit& e : edits) {
            ByteBuffer& icon = e.n == 16 ? icon16 : icon32;
            const bool cleared = qAlpha(e.to) == 0;
            const auto bytes = cleared ? TransparentPixel : PixelBytes(Rgb(qRed(e.to), qGreen(e.to), qBlue(e.to)));
            QVERIFY(SetPixelBytes(icon, e.n, e.x, e.y, bytes));
            QVERIFY(SetMaskBit(icon, e.n, e.x, e.y, cleared));
        }
        app.state.OutputIcon = SpliceIntoBothIcon(app.state.OutputIcon, icon16, icon32);

        const QString target = dir.filePath(QStringLiteral("edited.ico"));
        app.dialogs.fileAnswers = {dialogs::FileChoice(target, 1)};
        app.dialogs.boxes.clear();
        QTest::mouseClick(app.window->保存, Qt::LeftButton);
        QVERIFY(app.dialogs.boxes.isEmpty());
        QImageReader reader(target, "ico");
        QCOMPARE(reader.imageCount(), 7);
        for (int i = 0; i < 7; ++i) {
            QVERIFY(reader.jumpToImage(i));
            const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
            const int n = image.width();
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    QRgb want = x < n / 2 ? qRgba(240, 120, 10, 255) : qRgba(0, 0, 0, 0);
                    for (const Edit& e : edits)
                        if (e.n == n && e.x == x && e.y == y)
                            want = e.to;
                    QVERIFY2(image.pixel(x, y) == want,
                             qPrintable(QStringLiteral("%1: (%2, %3) %4").arg(n).arg(x).arg(y).arg(image.pixel(x, y), 8, 16)));
                }
        }
    }

    // A write that fails loses nothing, as for the classic icon.
    void failedWriteKeepsTheIcon()
    {
        TestApp app;
        const QString blue = Write(dir, "blue2.png", Solid({64, 64}, qRgb(5, 30, 220)));
        app.choose(IconSize::Single32);
        app.dialogs.fileAnswers = {dialogs::FileChoice(blue)};
        QTest::mouseClick(app.window->选择图片, Qt::LeftButton);
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        const ByteBuffer before = app.state.OutputIcon;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("folder.ico")));
        app.dialogs.fileAnswers = {dialogs::FileChoice(dir.filePath(QStringLiteral("folder.ico")), 1)};
        QTest::mouseClick(app.window->保存, Qt::LeftButton);
        QCOMPARE(app.dialogs.boxes.size(), 1);
        QCOMPARE(app.dialogs.boxes[0].flags, 48);
        QCOMPARE(app.state.OutputIcon, before);
        // Saved elsewhere straight away, the set is whole.
        app.dialogs.fileAnswers = {dialogs::FileChoice(dir.filePath(QStringLiteral("elsewhere.ico")), 1)};
        QTest::mouseClick(app.window->保存, Qt::LeftButton);
        QCOMPARE(QImageReader(dir.filePath(QStringLiteral("elsewhere.ico")), "ico").imageCount(), 5);
    }
};

QTEST_MAIN(TestFullSet)
#include "test_full_set.moc"
