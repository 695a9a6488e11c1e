// What a decode refuses, now that the decoding process's memory and time
// limits bound what a file costs: never an honest picture for how many pixels
// its bytes seem to hold. Honest pictures that compress very well (flat, soft
// gradients, screenshots; progressive and arithmetic-coded JPEG, interlaced
// PNG and GIF, up to 16384 x 16384) are read exactly: the same picture, bit
// for bit, as their pixels summed a row at a time in order. Files built as no
// honest file of their format is (more scans than any encoder writes, more
// tags than a directory holds, tags or strips sharing their data, sides past
// a format's or the program's limit) are refused as beyond the limits, before
// the work; and the chunks no reader uses cost nothing.
#include "picture/decode_control.h"
#include "picture/picture.h"
#include "picture/reader.h"
#include "tests/support/honest_pictures.h"
#include "tests/support/picture_files.h"
#include "tests/support/process_memory.h"

#include <QFile>
#include <QTest>

#include <zlib.h>

#include <functional>
#include <map>

using namespace picture_files;

// How a table's row makes its expected picture.
using InOrderPicture = std::function<Picture()>;
Q_DECLARE_METATYPE(InOrderPicture)

namespace {

QByteArray Crafted(const char* name)
{
    QFile f(QStringLiteral(VANTREL_FUZZ_CORPUS "/decode/crafted_") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The picture of `size` whose rows `row(y, out)` gives (opaque, QRgb), summed
// a row at a time in order: what every reader makes of those pixels.
Picture InOrder(QSize size, const std::function<void(int, QRgb*)>& row)
{
    PictureSink sink(DecodeOptions{});
    if (!sink.start(size, false, std::size_t(size.width()) * 4))
        return sink.notStarted();
    for (int y = 0; y < size.height(); ++y) {
        row(y, reinterpret_cast<QRgb*>(sink.average().row()));
        sink.average().addRow<pixel::Rgb32>();
    }
    return sink.finish();
}

Picture LookInOrder(honest::Look look, int w, int h)
{
    return InOrder(QSize(w, h), [=](int y, QRgb* out) {
        for (int x = 0; x < w; ++x)
            out[x] = honest::Pixel(look, w, h, x, y);
    });
}

// A GIF's screen of w x h, its frame at `frame` (the whole screen where null),
// the background its colour table's first colour.
Picture GifInOrder(honest::Look look, int w, int h, QRect frame = {})
{
    if (frame.isNull())
        frame = QRect(0, 0, w, h);
    return InOrder(QSize(w, h), [=](int y, QRgb* out) {
        for (int x = 0; x < w; ++x)
            out[x] = frame.contains(x, y) ? honest::GifColour(look, honest::GifIndex(look, frame.width(), frame.height(),
                                                                                      x - frame.left(), y - frame.top()))
                                          : honest::GifColour(look, 0);
    });
}

// A JPEG decoded by libjpeg itself, row by row, at full scale.
Picture JpegInOrder(const QByteArray& bytes)
{
    jpeg_decompress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_RGB;
    c.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&c);
    std::vector<JSAMPLE> line(std::size_t(c.output_width) * 3);
    const Picture picture = InOrder(QSize(int(c.output_width), int(c.output_height)), [&](int, QRgb* out) {
        JSAMPROW rows[1] = {line.data()};
        jpeg_read_scanlines(&c, rows, 1);
        for (std::size_t x = 0; x < c.output_width; ++x)
            out[x] = qRgb(line[3 * x], line[3 * x + 1], line[3 * x + 2]);
    });
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return picture;
}

// A TIFF written entry by entry: values of more than four bytes go after the
// directory, or at a given offset (to share them).
struct TiffEntry {
    int tag, type;
    quint32 count;
    quint32 value = 0;      // an inline value, or the offset of shared data
    QByteArray data = {};  // values stored apart, placed by the writer
};

QByteArray Tiff(std::vector<TiffEntry> entries, const QByteArray& tail, quint32 tailAt)
{
    std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    QByteArray t("II*\0", 4);
    Put32(t, 8);
    Put16(t, int(entries.size()));
    qint64 apart = 8 + 2 + 12 * qint64(entries.size()) + 4;
    QByteArray data;
    for (const TiffEntry& e : entries) {
        Put16(t, e.tag);
        Put16(t, e.type);
        Put32(t, e.count);
        if (!e.data.isEmpty()) {
            Put32(t, apart + data.size());
            data += e.data;
        } else {
            Put32(t, e.value);
        }
    }
    Put32(t, 0);
    t += data;
    if (tailAt > 0)
        t.append(QByteArray(qsizetype(tailAt) - t.size(), '\0'));
    return t + tail;
}

// The entries of a grey 8-bit page of w x h in one strip of `stripBytes` at `at`.
std::vector<TiffEntry> GreyPage(int w, int h, quint32 at, quint32 stripBytes)
{
    return {{256, 4, 1, quint32(w)}, {257, 4, 1, quint32(h)}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
            {273, 4, 1, at},         {277, 3, 1, 1},           {278, 4, 1, quint32(h)}, {279, 4, 1, stripBytes}};
}

QByteArray PngChunk(const char* type, const QByteArray& data)
{
    QByteArray b;
    auto be32 = [&](quint32 v) {
        for (int s = 24; s >= 0; s -= 8)
            b.append(char(v >> s));
    };
    be32(quint32(data.size()));
    const QByteArray typed = QByteArray(type, 4) + data;
    b += typed;
    be32(quint32(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))));
    return b;
}

QByteArray Deflated(const QByteArray& raw)
{
    QByteArray out(qsizetype(compressBound(uLong(raw.size()))), '\0');
    uLongf n = uLongf(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.constData()),
              uLong(raw.size()), 9);
    out.resize(qsizetype(n));
    return out;
}

QByteArray Be32(quint32 v)
{
    QByteArray b;
    for (int s = 24; s >= 0; s -= 8)
        b.append(char(v >> s));
    return b;
}

// A grey 8-bit PNG of w x h, every row filtered "none" and zero, with
// `chunks` put before its data.
QByteArray GreyPng(int w, int h, const QByteArray& chunks = {})
{
    QByteArray ihdr = Be32(quint32(w)) + Be32(quint32(h)) + QByteArray("\x08\x00\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + chunks +
           PngChunk("IDAT", Deflated(QByteArray(qsizetype(w + 1) * h, '\0'))) + PngChunk("IEND", {});
}

}  // namespace

class TestLimits : public QObject {
    Q_OBJECT
private slots:
    // Honest pictures that compress very well, the kinds every other program
    // opens (a 3840 x 2160 wallpaper of a soft gradient in 138 KB, a 4000 x
    // 4000 interlaced PNG in 131 KB): read, and exactly, whatever their bytes.
    void honestPictures_data()
    {
        using honest::Look;
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<InOrderPicture>("inOrder");
        auto jpeg = [](const char* name, Look look, int w, int h, bool arithmetic) {
            const QByteArray bytes = honest::Jpeg(look, w, h, true, arithmetic);
            QTest::newRow(name) << bytes << InOrderPicture([bytes] { return JpegInOrder(bytes); });
        };
        jpeg("wallpaper, progressive JPEG 3840 x 2160", Look::Gradient, 3840, 2160, false);
        jpeg("gradient, progressive JPEG 6000 x 4000", Look::Gradient, 6000, 4000, false);
        jpeg("gradient, arithmetic-coded progressive JPEG 4096 x 4096", Look::Gradient, 4096, 4096, true);
        jpeg("screenshot, arithmetic-coded progressive JPEG 2560 x 1600", Look::Screenshot, 2560, 1600, true);
        jpeg("flat, arithmetic-coded progressive JPEG 8192 x 8192", Look::Flat, 8192, 8192, true);
        auto png = [](const char* name, Look look, int w, int h) {
            QTest::newRow(name) << honest::Png(look, w, h, true)
                                << InOrderPicture([=] { return LookInOrder(look, w, h); });
        };
        png("gradient, interlaced PNG 4000 x 4000", Look::Gradient, 4000, 4000);
        png("screenshot, interlaced PNG 2560 x 1600", Look::Screenshot, 2560, 1600);
        png("flat, interlaced PNG 16384 x 16384", Look::Flat, 16384, 16384);
        // Smaller than the grid's open sums: put together whole by libpng.
        png("gradient, interlaced PNG 600 x 400", Look::Gradient, 600, 400);
        auto gif = [](const char* name, Look look, int w, int h) {
            QTest::newRow(name) << honest::Gif(look, w, h, true)
                                << InOrderPicture([=] { return GifInOrder(look, w, h); });
        };
        gif("gradient, interlaced GIF 5000 x 5000", Look::Gradient, 5000, 5000);
        gif("screenshot, interlaced GIF 2560 x 1600", Look::Screenshot, 2560, 1600);
        gif("flat, interlaced GIF 16384 x 16384", Look::Flat, 16384, 16384);
        gif("gradient, interlaced GIF 700 x 500", Look::Gradient, 700, 500);
        // The screen around a frame too large to hold: its rows summed as
        // they come, the background's rows once.
        const QRect frame(230, 310, 4500, 4400);
        QTest::newRow("gradient frame of 4500 x 4400 on a screen of 5000 x 5000, interlaced GIF")
            << honest::Gif(Look::Gradient, 5000, 5000, true, frame)
            << InOrderPicture([=] { return GifInOrder(Look::Gradient, 5000, 5000, frame); });
    }
    void honestPictures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(InOrderPicture, inOrder);
        QVERIFY(!bytes.isEmpty());
        const qint64 idle = ResetPeakKb();
        const Picture picture = DecodePicture(bytes);
        const qint64 grown = idle >= 0 ? StatusKb("VmHWM:") - idle : 0;
        QVERIFY2(!picture.isNull(), qPrintable(picture.error));
        QCOMPARE(picture.failure, DecodeFailure::None);
        const Picture expected = inOrder();
        QVERIFY2(!expected.isNull(), qPrintable(expected.error));
        QCOMPARE(picture.fullSize, expected.fullSize);
        QCOMPARE(picture.image, expected.image);
        QCOMPARE(picture.averages.size(), expected.averages.size());
        for (qsizetype i = 0; i < expected.averages.size(); ++i)
            QCOMPARE(picture.averages[i], expected.averages[i]);
        // An interlaced PNG or GIF holds no frame: its passes are summed as
        // they come (a 16384 x 16384 frame would be 805 MB of rows). A
        // progressive JPEG holds its coefficients, two bytes a sample.
        if (!bytes.startsWith("\xFF\xD8")) {
            const qint64 side = std::max(picture.fullSize.width(), picture.fullSize.height());
            QVERIFY2(side <= kGridSide || grown < 64 * 1024, qPrintable(QStringLiteral("%1 KiB above the start").arg(grown)));
        }
    }

    // Files built as no honest file of its format is: refused as beyond the
    // limits, with the reason, before their work is done.
    void beyondTheFormat_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("JPEG, one scan repeated 1500 times")
            << Crafted("jpeg_scan_repeated_1500.jpg") << QStringLiteral("超出格式的上限：扫描次数过多");

        // 4000 private tags, each 210 KB of values, all at one block: libtiff
        // 4.5 reads each whole (1.0 GB).
        const QByteArray block(210000, '\x5A');
        std::vector<TiffEntry> many = GreyPage(8, 8, 0, 64);
        for (int i = 0; i < 4000; ++i)
            many.push_back({40000 + i, 7, quint32(block.size()), 0});
        const quint32 at = 8 + 2 + 12 * quint32(many.size()) + 4;
        for (TiffEntry& e : many)
            if (e.tag >= 40000)
                e.value = at;
        many[5].value = at + quint32(block.size());  // the strip, after the block
        QTest::newRow("TIFF, 4000 tags sharing one block") << Tiff(many, block + QByteArray(64, '\x10'), at)
                                                           << QStringLiteral("超出格式的上限：标签过多");
        // Fewer tags, but their values together many times the file.
        many.resize(9 + 900);
        const quint32 at900 = 8 + 2 + 12 * quint32(many.size()) + 4;
        for (TiffEntry& e : many)
            if (e.tag >= 40000)
                e.value = at900;
        many[5].value = at900 + quint32(block.size());
        QTest::newRow("TIFF, 900 tags sharing one block") << Tiff(many, block + QByteArray(64, '\x10'), at900)
                                                          << QStringLiteral("超出格式的上限：标签共用数据");
        // 2048 rows of 2048 pixels, each a strip, every strip the same 20
        // bytes of Deflate data.
        {
            const QByteArray row = Deflated(QByteArray(2048, '\x40'));
            std::vector<TiffEntry> strips = GreyPage(2048, 2048, 0, 0);
            strips[3].value = 8;  // Deflate
            strips[7].value = 1;  // a row a strip
            QByteArray offsets, counts;
            const quint32 dataAt = 8 + 2 + 12 * 9 + 4 + 2 * 2048 * 4;
            for (int i = 0; i < 2048; ++i) {
                Put32(offsets, dataAt);
                Put32(counts, row.size());
            }
            strips[5] = {273, 4, 2048, 0, offsets};
            strips[8] = {279, 4, 2048, 0, counts};
            QTest::newRow("TIFF, 2048 strips sharing their data")
                << Tiff(strips, row, dataAt) << QStringLiteral("超出格式的上限：条带或图块共用数据");
        }
        QTest::newRow("PNG, 70000 pixels wide") << GreyPng(70000, 2) << QStringLiteral("超出上限：图像边长超过 65535 像素");
        // An icon's PNG entry four times the largest side its directory can give.
        {
            QByteArray icon;
            Put16(icon, 0), Put16(icon, 1), Put16(icon, 1);
            const QByteArray png = GreyPng(1100, 4);
            icon += QByteArray(4, '\0');
            Put16(icon, 1), Put16(icon, 32), Put32(icon, png.size()), Put32(icon, 22);
            QTest::newRow("ICO, a PNG entry of 1100 pixels")
                << icon + png << QStringLiteral("超出格式的上限：图标中的 PNG 图像边长超过 1024 像素");
        }
    }
    void beyondTheFormat()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        DecodeControl control;
        const Picture picture = DecodePicture(bytes, {.control = &control});
        QVERIFY(picture.isNull());
        QCOMPARE(picture.error, reason);
        QCOMPARE(picture.failure, DecodeFailure::BeyondLimits);
        QVERIFY2(control.done < DecodeControl::kWhole / 2, qPrintable(QString::number(control.done.load())));
    }

    // The same kinds kept within what their formats' files carry are read:
    // the bounds above refuse only what no writer makes.
    void withinTheFormat_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        std::vector<TiffEntry> tags = GreyPage(8, 8, 0, 64);
        for (int i = 0; i < 60; ++i)
            tags.push_back({40000 + i, 7, 16, 0, QByteArray(16, char(i))});
        QByteArray tiff = Tiff(tags, {}, 0);
        for (TiffEntry& e : tags)
            if (e.tag == 273)
                e.value = quint32(tiff.size());
        QTest::newRow("TIFF, 60 private tags of their own") << Tiff(tags, QByteArray(64, '\x20'), quint32(tiff.size()));
        QTest::newRow("PNG, 65535 pixels wide") << GreyPng(65535, 2);
        // 30 zTXt chunks, each 8 MB of text inflated: libpng would keep them
        // all (260 MB); the reader uses no text, and skips them unread.
        QByteArray text;
        const QByteArray zipped = Deflated(QByteArray(8 << 20, 'a'));
        for (int i = 0; i < 30; ++i)
            text += PngChunk("zTXt", QByteArray("Comment\0\0", 9) + zipped);
        QTest::newRow("PNG, 30 zTXt chunks of 8 MB") << GreyPng(64, 64, text);
    }
    void withinTheFormat()
    {
        QFETCH(QByteArray, bytes);
        const qint64 idle = ResetPeakKb();
        const Picture picture = DecodePicture(bytes);
        QVERIFY2(!picture.isNull(), qPrintable(picture.error));
        if (idle >= 0) {
            const qint64 grown = StatusKb("VmHWM:") - idle;
            QVERIFY2(grown < 16 * 1024, qPrintable(QStringLiteral("%1 KiB above the start").arg(grown)));
        }
    }

    // 取消 set before the decode starts: every reader stops where it first
    // asks, having read nothing.
    void cancelledBeforeStart_data()
    {
        QTest::addColumn<QString>("file");
        for (const char* f : {"png_flat_8192_honest.png", "ico_1024_entries_one_dib.ico", "ico_2000_entries_shared.ico",
                              "tiff_tall_tiles_deflate.tif", "bmp_rle8_ends_at_once.bmp"})
            QTest::newRow(f) << f;
    }
    void cancelledBeforeStart()
    {
        QFETCH(QString, file);
        DecodeControl control;
        control.cancel = true;
        const QByteArray bytes = Crafted(file.toLatin1().constData());
        QVERIFY2(!bytes.isEmpty(), "fixture missing: run fuzz/make_crafted.py");
        const Picture picture = DecodePicture(bytes, {.control = &control});
        QCOMPARE(picture.failure, DecodeFailure::Cancelled);
        QCOMPARE(picture.error, QStringLiteral("已取消"));
        QCOMPARE(control.done.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLimits)
#include "test_limits.moc"
