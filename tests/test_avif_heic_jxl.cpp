// The AVIF, HEIC and JPEG XL readers, through the decoding process: pictures
// drawn here, written by each format's own tools (avifenc, heif-enc, cjxl),
// against the same tools' decode of them (avifdec, heif-convert, djxl);
// grid pictures, animations and turned pictures; each through the window,
// chosen in 选择图片's dialog and dropped; recognition by the bytes;
// files cut short, too large for the memory limit, and 取消.
#include "picture/decoder_process.h"
#include "picture/picture.h"
#include "tests/support/image_compare.h"
#include "tests/support/cancel_check.h"
#include "tests/support/heif_grid.h"
#include "tests/support/test_app.h"
#include "tests/support/threads_chosen.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QWindow>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTransform>

#include <cmath>

#include <zlib.h>

namespace {

// Like a photo: soft gradients with fine noise; `alpha` adds soft coverage
// (a disc fading out to the edges); `deep` gives 16-bit samples whose low
// bits vary too.
QImage Drawn(int w, int h, bool alpha, bool deep, quint32 seed)
{
    QImage image(w, h, deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                              : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int n = int(seed >> 24) - 128;  // a 16-bit sample's noise, +-128
            const double dx = (x - w / 2.0) / w, dy = (y - h / 2.0) / h;
            const int a = alpha ? std::clamp(int(65535 * (1.2 - 2.6 * std::sqrt(dx * dx + dy * dy))), 0, 65535) : 65535;
            const auto at = [&](int v) { return quint16(std::clamp(v + n * 8, 0, 65535)); };
            const QRgba64 c = QRgba64::fromRgba64(at(x * 65535 / w), at(y * 65535 / h),
                                                  at(52000 - x * 26000 / w), quint16(a));
            if (deep)
                reinterpret_cast<QRgba64*>(image.scanLine(y))[x] = c;
            else
                image.setPixel(x, y, c.toArgb32());
        }
    return image;
}

bool Run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
bool Write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The tools each row needs, or the first one missing.
QString Missing(const QStringList& tools)
{
    for (const QString& tool : tools)
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return tool;
    return {};
}

const QStringList kTools{"avifenc", "avifdec", "heif-enc", "heif-convert", "cjxl", "djxl"};

// Each format's encoder for a kind of picture, and its own decoder to PNG
// (16-bit for a deeper picture).
QStringList Encode(const QString& format, const QString& kind, const QString& in, const QString& out)
{
    const bool lossless = kind.contains("lossless"), deep = kind.contains("10-bit");
    const bool premultiplied = kind.contains("premultiplied");
    if (format == "avif") {
        QStringList a{"avifenc", "-s", "8", "-j", "4"};
        a << (lossless ? QStringList{"-l"} : QStringList{"--min", "20", "--max", "30"});
        if (deep)
            a << "-d" << "10";
        if (premultiplied)
            a << "-p";
        if (kind.contains("4:0:0"))
            a << "-y" << "400" << "-d" << "12";
        if (kind.contains("4:2:2"))
            a << "-y" << "422" << "-d" << "12";
        return a << in << out;
    }
    if (format == "heic") {
        QStringList a{"heif-enc"};
        a << (lossless ? QStringList{"-L", "-p", "chroma=444", "--matrix_coefficients=0"} : QStringList{"-q", "60"});
        if (deep)
            a << "-b" << "10";
        return a << in << "-o" << out;
    }
    // cjxl takes a 10-bit picture's depth from a PPM's largest value
    // (Deep10Ppm); from a 16-bit PNG it keeps 16 bits.
    QStringList a{"cjxl", "-e", "3"};
    a << (lossless ? QStringList{"-d", "0"} : QStringList{"-d", "1.5"});
    return a << in << out;
}
QStringList DecodeCommand(const QString& format, const QString& in, const QString& out)
{
    if (format == "avif")
        return {"avifdec", in, out};
    if (format == "heic")
        return {"heif-convert", "--quiet", in, out};
    return {"djxl", in, out};
}
bool RunCommand(QStringList command)
{
    const QString program = command.takeFirst();
    return Run(program, command);
}

// The EXIF orientation 6 (turned a quarter clockwise to be upright) set in
// a JPEG: an APP1 Exif segment with IFD0's one Orientation entry.
QByteArray WithOrientation6(const QByteArray& jpeg)
{
    const QByteArray tiff = QByteArray("MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
                                       "\x00\x00\x00\x00",
                                       26);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray app1("\xFF\xE1");
    app1.append(char((payload.size() + 2) >> 8)).append(char((payload.size() + 2) & 0xFF)).append(payload);
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

// A 16-bit picture's samples at 10 bits, as a binary PPM whose largest
// value is 1023 (two bytes a sample, high first); only up to three quarters of
// that: cjxl 0.7 stores a PPM's samples a few hundredths larger than given
// (1000 as 1025), lossy coding overshoots a little too, and djxl wraps
// samples past 1023 in its 16-bit PNG.
QByteArray Deep10Ppm(const QImage& image)
{
    QByteArray ppm = QStringLiteral("P6\n%1 %2\n1023\n").arg(image.width()).arg(image.height()).toLatin1();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgba64 c = image.pixelColor(x, y).rgba64();
            for (quint16 v : {c.red(), c.green(), c.blue()}) {
                const int v10 = (v * 1023 * 3 / 4 + 32767) / 65535;
                ppm.append(char(v10 >> 8)).append(char(v10 & 0xFF));
            }
        }
    return ppm;
}

// A flat `side` x `side` PNG of 16-bit grey and alpha, interlaced (Adam7):
// each pass's rows, a filter byte and the samples, in one IDAT. Written by
// hand: Qt writes no interlaced PNG.
QByteArray FlatInterlacedGreyAlpha16(int side, quint16 grey, quint16 alpha)
{
    const auto be32 = [](QByteArray& b, quint32 v) {
        b.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    };
    const auto chunk = [&](const char* type, const QByteArray& data) {
        QByteArray c;
        be32(c, quint32(data.size()));
        const QByteArray body = QByteArray(type, 4) + data;
        be32(c, quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))));
        return c.insert(4, body);
    };
    QByteArray pixel;
    for (quint16 v : {grey, alpha})
        pixel.append(char(v >> 8)).append(char(v & 0xFF));
    QByteArray rows;
    const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : passes) {
        const int columns = (side - p[0] + p[2] - 1) / p[2];
        const QByteArray row = QByteArray(1, '\0') + pixel.repeated(columns);
        for (int y = p[1]; y < side; y += p[3])
            rows += row;
    }
    QByteArray ihdr;
    be32(ihdr, quint32(side));
    be32(ihdr, quint32(side));
    ihdr.append(char(16)).append(char(4)).append(char(0)).append(char(0)).append(char(1));
    // qCompress puts the length before zlib's stream.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", qCompress(rows, 9).mid(4)) +
           chunk("IEND", {});
}

Picture Decoded(const QByteArray& bytes) { return DecodeIsolated(bytes); }

}  // namespace

class TestAvifHeicJxl : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        SetDecoderProgram(QStringLiteral(VANTREL_DECODER));
        if (const QString tool = Missing(kTools); !tool.isEmpty())
            QSKIP(qPrintable(tool + " is not installed (scripts/deps.sh test installs it)"));
    }

    // Each format, lossy and lossless, opaque, with soft alpha and at 10
    // bits, against its own decoder's pixels: the picture (within the grid,
    // its own image) within a code of them.
    void againstTheFormatsDecoder_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("kind");
        for (const char* format : {"avif", "heic", "jxl"})
            for (const char* kind : {"photo, lossy", "photo, lossless", "soft alpha, lossy", "soft alpha, lossless",
                                     "10-bit, lossy", "10-bit, lossless", "soft alpha, premultiplied"}) {
                // Premultiplied alpha only where a tool writes it: heif-enc
                // only marks its input as premultiplied, and heif-convert
                // writes such samples as they are; cjxl 0.7 takes
                // --premultiply and writes straight alpha all the same (the
                // file's header says so), and libjxl 0.7's encoder stops at
                // a check when asked for it.
                if (QByteArray(format) != "avif" && QByteArray(kind).contains("premultiplied"))
                    continue;
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(format, kind))) << format << kind;
            }
        // AVIF's other samplings, at 12 bits, from an 8-bit picture.
        QTest::newRow("avif, grey 4:0:0, 12-bit, lossy") << "avif" << "grey 4:0:0, 12-bit, lossy";
        QTest::newRow("avif, photo 4:2:2, 12-bit, lossy") << "avif" << "photo 4:2:2, 12-bit, lossy";
    }
    void againstTheFormatsDecoder()
    {
        QFETCH(QString, format);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const bool alpha = kind.contains("alpha"), deep = kind.contains("10-bit");
        const QString png = dir.filePath("a.png"), file = dir.filePath("a." + format), back = dir.filePath("back.png");
        const QImage drawn = Drawn(231, 157, alpha, deep, 5);
        QVERIFY(drawn.save(png));
        const QString source = format == "jxl" && deep ? dir.filePath("a.ppm") : png;
        if (source != png)
            QVERIFY(Write(source, Deep10Ppm(drawn)));
        QVERIFY(RunCommand(Encode(format, kind, source, file)));
        QVERIFY(RunCommand(DecodeCommand(format, file, back)));
        const QImage expected(back);
        QVERIFY(!expected.isNull());
        QCOMPARE(expected.depth() == 64, deep || kind.contains("12-bit"));  // the decoder's own PNG keeps the depth

        const Picture picture = Decoded(Read(file));
        QVERIFY2(!picture.isNull(), qPrintable(picture.error));
        QCOMPARE(picture.format, format.toLatin1());
        QCOMPARE(picture.fullSize, QSize(231, 157));
        QCOMPARE(picture.image.hasAlphaChannel(), alpha);
        const QString why = FirstDifference(picture.image, expected, 1, 1);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }

    // Summed on a second thread beside the reader, where the library wrote
    // the rows, or on the decoding thread: bit for bit the picture and sizes
    // of the format's own decoder's pixels, read from its PNG. A photo; and
    // an honest picture that compresses to a few bytes a kilopixel (AVIF's
    // gradient, HEIC's grid of identical flat tiles, JPEG XL's flat 8192 x
    // 8192, a flat interlaced PNG of 16-bit grey and alpha against
    // ImageMagick's copy of it, not interlaced), read whole within the
    // default limits, never refused for its size against its bytes.
    void besideTheDecoder_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("large");
        for (const char* format : {"avif", "heic", "jxl"})
            QTest::newRow(format) << format << false;
        QTest::newRow("avif gradient 4096 x 4096") << "avif" << true;
        QTest::newRow("heic grid of 8 x 8 identical flat tiles") << "heic" << true;
        QTest::newRow("jxl flat 8192 x 8192, lossless") << "jxl" << true;
        QTest::newRow("png flat 4096 x 4096, 16-bit grey and alpha, interlaced") << "png" << true;
    }
    void besideTheDecoder()
    {
        QFETCH(QString, format);
        QFETCH(bool, large);
        if (large && kSanitized)
            QSKIP("a sanitizer's shadow memory has no bound within the default limit, and its time none within reason");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString png = dir.filePath("a.png"), file = dir.filePath("a." + format), back = dir.filePath("back.png");
        QSize size(999, 801);
        if (!large) {
            QVERIFY(Drawn(999, 801, true, false, 13).save(png));
            QVERIFY(RunCommand(Encode(format, "soft alpha, lossy", png, file)));
        } else if (format == "avif") {
            size = QSize(4096, 4096);
            QImage gradient(size, QImage::Format_RGB32);
            for (int y = 0; y < size.height(); ++y)
                for (int x = 0; x < size.width(); ++x)
                    gradient.setPixel(x, y, qRgb(x / 16, y / 16, 128));
            QVERIFY(gradient.save(png));
            QVERIFY(Run("avifenc", {"-s", "10", "-j", "4", png, file}));
        } else if (format == "heic") {
            size = QSize(4096, 4096);
            QImage tile(512, 512, QImage::Format_RGB32);
            tile.fill(QColor(40, 160, 90));
            QVERIFY(tile.save(png));
            QVERIFY(Run("heif-enc", QStringList{"-q", "50"} + QStringList(64, png) +
                                        QStringList{"-o", dir.filePath("tiles.heic")}));
            const QByteArray grid = heif_grid::Make(Read(dir.filePath("tiles.heic")), 8, 8, 4096, 4096);
            QVERIFY(!grid.isEmpty());
            QVERIFY(Write(file, grid));
        } else if (format == "jxl") {
            size = QSize(8192, 8192);
            const QString pgm = dir.filePath("a.pgm");
            QVERIFY(Write(pgm, QByteArray("P5 8192 8192 255\n") + QByteArray(8192 * 8192, char(0x57))));
            QVERIFY(Run("cjxl", {"-d", "0", "-e", "1", pgm, file}));
        } else {
            size = QSize(4096, 4096);
            QVERIFY(Write(file, FlatInterlacedGreyAlpha16(4096, 0x6543, 0xC000)));
        }
        if (format == "png")
            QVERIFY(Run("convert", {file, "-interlace", "none", back}));
        else
            QVERIFY(RunCommand(DecodeCommand(format, file, back)));
        const Picture expected = DecodePicture(Read(back));
        QVERIFY2(!expected.isNull(), qPrintable(expected.error));
        const QByteArray bytes = Read(file);
        QVERIFY(!large || bytes.size() < 256 * 1024);
        for (const AreaAverage::Threads threads : {AreaAverage::Threads::One, AreaAverage::Threads::Two}) {
            if (large && threads == AreaAverage::Threads::Two)
                continue;  // the photo has tried both
            const Picture picture = large ? DecodeIsolated(bytes) : DecodedWith(threads, bytes);
            QVERIFY2(!picture.isNull(), qPrintable(picture.error));
            QCOMPARE(picture.fullSize, size);
            QCOMPARE(picture.image, expected.image);
            QCOMPARE(picture.averages, expected.averages);
        }
    }

    // The odd variants: a phone's grid of tiles (HEIC; AVIF's own too), an
    // animation's first frame, and pictures turned upright by their
    // orientation, each against its decoder (turned by the test itself
    // where avifdec leaves the picture as stored).
    void oddVariants_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::newRow("heic grid of 3 x 2 tiles, cropped") << "heic grid";
        QTest::newRow("avif grid of 2 x 2 tiles") << "avif grid";
        QTest::newRow("avif animation, first frame") << "avif animation";
        QTest::newRow("jxl animation, first frame") << "jxl animation";
        QTest::newRow("avif irot 1, imir 1") << "avif turned";
        QTest::newRow("heic grid, irot 3, imir 0") << "heic turned";
        // A crop, which libheif applies with the turn, to the whole picture.
        QTest::newRow("heic grid, clap, irot 1") << "heic cropped";
        QTest::newRow("jxl orientation 6") << "jxl turned";
    }
    void oddVariants()
    {
        QFETCH(QString, variant);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        auto path = [&](const QString& name) { return dir.filePath(name); };
        const QString format = variant.section(' ', 0, 0);
        const QString file = path("x." + format), back = path("back.png");
        QSize upright;
        QTransform turn;  // what the decoder's own output still needs
        bool mirror = false;
        if (variant.startsWith("heic")) {
            // Six tiles of 128 x 128 in three columns and two rows, the
            // picture 350 x 230 of their 384 x 256.
            const QImage whole = Drawn(384, 256, false, false, 3);
            QStringList tiles;
            for (int i = 0; i < 6; ++i) {
                tiles << path(QStringLiteral("t%1.png").arg(i));
                QVERIFY(whole.copy(i % 3 * 128, i / 3 * 128, 128, 128).save(tiles.last()));
            }
            QVERIFY(Run("heif-enc", QStringList{"-q", "80"} + tiles + QStringList{"-o", path("tiles.heic")}));
            const bool turned = variant == "heic turned", cropped = variant == "heic cropped";
            const QByteArray grid = heif_grid::Make(Read(path("tiles.heic")), 3, 2, 350, 230,
                                                    turned ? 3 : cropped ? 1 : -1, turned ? 0 : -1, cropped ? 300 : 0,
                                                    cropped ? 200 : 0);
            QVERIFY(!grid.isEmpty());
            QVERIFY(Write(file, grid));
            upright = turned ? QSize(230, 350) : cropped ? QSize(200, 300) : QSize(350, 230);
        } else if (variant == "avif grid") {
            QVERIFY(Drawn(256, 192, true, false, 4).save(path("a.png")));
            QVERIFY(Run("avifenc", {"-s", "8", "-g", "2x2", path("a.png"), file}));
            upright = QSize(256, 192);
        } else if (variant.endsWith("animation")) {
            QVERIFY(Drawn(160, 120, true, false, 6).save(path("a.png")));
            QVERIFY(Drawn(160, 120, false, false, 7).mirrored(true, false).save(path("b.png")));
            if (format == "avif") {
                QVERIFY(Run("avifenc", {"-s", "8", path("a.png"), path("b.png"), file}));
            } else {
                // cjxl takes an animation from a GIF (ImageMagick writes it).
                QVERIFY(Run("convert", {"-delay", "10", path("a.png"), path("b.png"), path("a.gif")}));
                QVERIFY(Run("cjxl", {"-d", "0", "-e", "2", path("a.gif"), file}));
            }
            upright = QSize(160, 120);
        } else if (variant == "avif turned") {
            QVERIFY(Drawn(200, 120, true, false, 8).save(path("a.png")));
            QVERIFY(Run("avifenc", {"-s", "8", "--irot", "1", "--imir", "1", path("a.png"), file}));
            // A quarter turn anticlockwise, then left and right exchanged.
            turn.rotate(-90);
            mirror = true;
            upright = QSize(120, 200);
        } else {
            QVERIFY(Drawn(200, 120, false, false, 9).save(path("a.jpg"), "JPEG", 90));
            QVERIFY(Write(path("b.jpg"), WithOrientation6(Read(path("a.jpg")))));
            QVERIFY(Run("cjxl", {"-j", "0", "-d", "1", path("b.jpg"), file}));
            upright = QSize(120, 200);
        }
        QVERIFY(RunCommand(DecodeCommand(format, file, back)));
        QImage expected(back);
        QVERIFY(!expected.isNull());
        expected = expected.transformed(turn).mirrored(mirror, false);
        QCOMPARE(expected.size(), upright);

        const Picture picture = Decoded(Read(file));
        QVERIFY2(!picture.isNull(), qPrintable(picture.error));
        QCOMPARE(picture.fullSize, upright);
        const QString why = FirstDifference(picture.image, expected, 1, 1);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }

    // A picture of each format, lossless, chosen through 选择图片 or dropped
    // on the window, then 转换: the icon is the picture's colour.
    void throughTheWindow_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("dropped");
        for (const char* format : {"avif", "heic", "jxl"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, chosen").arg(format))) << format << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, dropped").arg(format))) << format << true;
        }
    }
    void throughTheWindow()
    {
        QFETCH(QString, format);
        QFETCH(bool, dropped);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QImage solid(96, 64, QImage::Format_RGB32);
        solid.fill(QColor(30, 160, 90));
        const QString png = dir.filePath("a.png"), file = dir.filePath("photo." + format);
        QVERIFY(solid.save(png));
        QVERIFY(RunCommand(Encode(format, "photo, lossless", png, file)));
        TestApp app;
        app.choose(IconSize::Single32);
        if (dropped) {
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(file)});
            QWindow* window = app.window->windowHandle();
            const QPoint at(20, 20);
            const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
            QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(window, &enter);
            QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(window, &move);
            QDropEvent drop(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(window, &drop);
            QCoreApplication::sendPostedEvents();
        } else {
            app.dialogs.fileAnswers = {file};
            QTest::mouseClick(app.window->选择图片, Qt::LeftButton);
        }
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        QVERIFY2(app.dialogs.boxes.isEmpty(), qPrintable(app.dialogs.boxes.value(0).text));
        QCOMPARE(int(app.state.OutputIcon.size()), 3262);
        const ByteBuffer& p = app.state.Pixels32;  // blue, green, red
        QCOMPARE(int(p[1000 * 3]), 90);
        QCOMPARE(int(p[1000 * 3 + 1]), 160);
        QCOMPARE(int(p[1000 * 3 + 2]), 30);
    }

    // By the bytes, whatever the file's name: the ftyp box's brands, major
    // or compatible, and JPEG XL's two signatures.
    void recognisedByBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("format");
        const auto ftyp = [](const QByteArray& brands) {
            const int size = 8 + int(brands.size()) + 4;
            return QByteArray("\0\0\0", 3) + char(size) + "ftyp" + brands.left(4) + QByteArray(4, '\0') + brands.mid(4) +
                   QByteArray("\0\0\0\x08mdat", 8);
        };
        QTest::newRow("avif") << ftyp("avifmif1miaf") << QByteArray("avif");
        QTest::newRow("avis") << ftyp("avismsf1") << QByteArray("avif");
        QTest::newRow("mif1, avif compatible") << ftyp("mif1avifmiaf") << QByteArray("avif");
        QTest::newRow("heic") << ftyp("heicmif1heic") << QByteArray("heic");
        QTest::newRow("heix") << ftyp("heixmif1") << QByteArray("heic");
        QTest::newRow("mif1 alone") << ftyp("mif1mif1") << QByteArray("heic");
        QTest::newRow("msf1 alone") << ftyp("msf1msf1") << QByteArray("heic");
        QTest::newRow("other ftyp: mp4") << ftyp("isomiso2mp41") << QByteArray();
        QTest::newRow("jxl codestream") << QByteArray("\xFF\x0A\xFA\x7F", 4) << QByteArray("jxl");
        QTest::newRow("jxl container")
            << QByteArray("\0\0\0\x0CJXL \x0D\x0A\x87\x0A\0\0\0\x14"
                          "ftypjxl ",
                          24)
            << QByteArray("jxl");
    }
    void recognisedByBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, format);
        const Picture picture = DecodePicture(bytes);
        QCOMPARE(picture.format, format);
        QVERIFY(picture.isNull());
        if (format.isEmpty())
            QCOMPARE(picture.error, QStringLiteral("不是图像"));
    }

    // A file cut short, of each format: refused as incomplete or damaged,
    // through the decoding process, never a crash or a picture.
    // And a picture whose decode needs more than a decoding process limited
    // to 48 MiB may have: said to be out of memory, never a crash (nor, for
    // libheif's tiles, a wait for ever).
    void cutShortOrTooLarge_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<int>("failure");
        for (const char* format : {"avif", "heic", "jxl"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 cut short").arg(format)))
                << format << true << int(DecodeFailure::Damaged);
            QTest::newRow(qPrintable(QStringLiteral("%1 beyond 48 MiB").arg(format)))
                << format << false << int(DecodeFailure::OutOfMemory);
        }
    }
    void cutShortOrTooLarge()
    {
        QFETCH(QString, format);
        QFETCH(bool, cut);
        QFETCH(int, failure);
        if (kSanitized && !cut)
            QSKIP("AddressSanitizer's allocator keeps its own limit, at the default");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString png = dir.filePath("a.png"), file = dir.filePath("a." + format);
        QVERIFY(Drawn(cut ? 300 : 3000, cut ? 200 : 2400, false, false, 11).save(png));
        QVERIFY(RunCommand(Encode(format, "photo, lossy", png, file)));
        const QByteArray bytes = Read(file);
        const Picture picture = cut ? Decoded(bytes.left(bytes.size() * 2 / 3))
                                    : DecodeIsolated(bytes, {}, DecodeLimits{.memoryBytes = qint64(48) << 20});
        QVERIFY(picture.isNull());
        QCOMPARE(int(picture.failure), failure);
        if (cut)
            QCOMPARE(picture.error, QStringLiteral("图像数据不完整"));
    }

    // 取消 the first time the progress moves: the decode stops there, its
    // codec's threads ended.
    void cancelled_data()
    {
        QTest::addColumn<QString>("format");
        for (const char* format : {"avif", "heic", "jxl"})
            QTest::newRow(format) << format;
    }
    void cancelled()
    {
        QFETCH(QString, format);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString png = dir.filePath("a.png"), file = dir.filePath("a." + format);
        QVERIFY(Drawn(1600, 1200, true, false, 12).save(png));
        QVERIFY(RunCommand(Encode(format, "soft alpha, lossy", png, file)));
        const QString why = CancelledAtFirstProgress(Read(file), 100);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
};

QTEST_MAIN(TestAvifHeicJxl)
#include "test_avif_heic_jxl.moc"
