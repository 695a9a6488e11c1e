// The decoding process: what a hostile file does to it stays in it. Crafted
// files go through the real program under small limits, checked by the
// processes' own peak memory and the clock; the window outlives a decoder
// that crashes or is cancelled inside a library, and keeps the user's work;
// the sandbox refuses from inside what a library must not do.
#include "convert/workflow.h"
#include "picture/decoder_process.h"
#include "picture/picture.h"
#include "tests/support/image_compare.h"
#include "tests/support/test_app.h"
#include "ui/canvas.h"
#include "ui/picture_loading.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

extern char** environ;

namespace {

const QString kHostile = QStringLiteral(VANTREL_TEST_DATA "/hostile");
const QString kCorpus = QStringLiteral(VANTREL_FUZZ_CORPUS "/decode");

// One run of the program, as a shell would start it.
struct Run {
    int status = 0;   // as waitpid gives it
    qint64 ms = 0;    // on the clock
    long peakKiB = 0; // the largest resident size of the program or its decoder
    QByteArray errors;
};

Run RunProgram(const QStringList& arguments)
{
    QTemporaryDir place;
    const QByteArray errorsPath = QFile::encodeName(place.filePath(QStringLiteral("errors")));
    std::vector<QByteArray> owned{QByteArrayLiteral(VANTREL_PROGRAM)};
    for (const QString& a : arguments)
        owned.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errorsPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Run run;
    QElapsedTimer clock;
    clock.start();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        return run;
    posix_spawn_file_actions_destroy(&actions);
    // wait4 reports the child's own usage with that of the children it waited
    // for: its peak is the larger of the program's and its decoder's.
    rusage usage{};
    wait4(pid, &run.status, 0, &usage);
    run.ms = clock.elapsed();
    run.peakKiB = usage.ru_maxrss;
    QFile errors(QFile::decodeName(errorsPath));
    if (errors.open(QIODevice::ReadOnly))
        run.errors = errors.readAll();
    return run;
}

QByteArray ProgressiveJpeg(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.setQuality(90);
    writer.write(image);
    return bytes;
}

QImage Gradient(int w, int h, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(w, h, format);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgba(x * 255 / w, y * 255 / h, (x ^ y) & 0xFF, 128 + (x + y) % 128));
    return image;
}

QString Write(QTemporaryDir& place, const QString& name, const QByteArray& bytes)
{
    QFile file(place.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return file.fileName();
}

// Children of this process still running (not yet ended, zombies aside):
// a decoder that was only forgotten, not ended, would be one.
int RunningChildren()
{
    int running = 0;
    const QString self = QString::number(getpid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLatin1(status.readAll());
        if (text.contains(QStringLiteral("\nPPid:\t%1\n").arg(self)) && !text.contains(QLatin1String("State:\tZ")))
            ++running;
    }
    return running;
}

// Presses 取消 on the progress dialog once it has shown for `afterMs`.
struct CancelWhenShown {
    explicit CancelWhenShown(int afterMs)
    {
        QObject::connect(&watch, &QTimer::timeout, [this, afterMs] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* progress = qobject_cast<QProgressDialog*>(w);
                if (!progress || !progress->isVisible() || pressed)
                    continue;
                if (!shown.isValid())
                    shown.start();
                if (shown.elapsed() < afterMs)
                    continue;
                if (auto* cancel = progress->findChild<QPushButton*>()) {
                    pressed = true;
                    QTest::mouseClick(cancel, Qt::LeftButton);
                }
            }
        });
        watch.start(10);
    }
    QTimer watch;
    QElapsedTimer shown;
    bool pressed = false;
};

}  // namespace

class TestDecodingProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { SetDecoderProgram(QStringLiteral(VANTREL_DECODER)); }

    // Every crafted file, with a memory limit of 512 MiB and five seconds:
    // the program ends by itself within the limit and a second, with 0 or 1,
    // never killed by a signal, its decoder within the memory limit and the
    // program's own share, and it names the file when it writes no icon.
    void craftedFilesEndWithinTheLimits_data()
    {
        QTest::addColumn<QString>("path");
        for (const QString& folder : {kHostile, kCorpus})
            for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
                if (folder == kHostile || file.fileName().contains(QLatin1String("crafted")))
                    QTest::newRow(qPrintable(file.fileName())) << file.filePath();
    }
    void craftedFilesEndWithinTheLimits()
    {
        QFETCH(QString, path);
        QTemporaryDir place;
        const QString icon = place.filePath(QStringLiteral("out.ico"));
        const Run run = RunProgram({QStringLiteral("--memory-limit"), QStringLiteral("512"),
                                    QStringLiteral("--time-limit"), QStringLiteral("5"), QStringLiteral("-o"), icon,
                                    path});
        QVERIFY2(WIFEXITED(run.status), run.errors.constData());
        const int code = WEXITSTATUS(run.status);
        QVERIFY2(code == 0 || code == 1, run.errors.constData());
        QVERIFY2(run.ms < 6000 + (kSanitized ? 4000 : 0), qPrintable(QString::number(run.ms)));
        // The program holds the file's bytes and its own libraries (about
        // 100 MiB); the sanitizer's shadow memory has no such bound.
        if (!kSanitized)
            QVERIFY2(run.peakKiB < (512 + 128) * 1024, qPrintable(QString::number(run.peakKiB)));
        if (code == 1) {
            QVERIFY(!QFile::exists(icon));
            QVERIFY2(QString::fromUtf8(run.errors).contains(path), run.errors.constData());
        } else {
            QVERIFY(QFileInfo(icon).size() > 0);
        }
    }

    // What ended the decoder is what the message says, with the file's name.
    void decoderFailuresAreNamed_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("said");
        QTest::newRow("librsvg panics") << QStringLiteral("svg_convolve_order_30.svg") << QStringList{}
                                        << QStringLiteral("无法读取：解码时出错");
        QTest::newRow("noise without end")
            << QStringLiteral("svg_turbulence_octaves.svg") << QStringList{QStringLiteral("--time-limit"), QStringLiteral("1")}
            << QStringLiteral("无法读取：解码超过时间上限（1 秒）");
        QTest::newRow("an honest photo over a small limit")
            << QStringLiteral("photo") << QStringList{QStringLiteral("--memory-limit"), QStringLiteral("48")}
            << QStringLiteral("无法读取：所需内存超过上限（48 MiB）");
        QTest::newRow("not a picture") << QStringLiteral("text") << QStringList{}
                                       << QStringLiteral("无法识别");
    }
    void decoderFailuresAreNamed()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, options);
        QFETCH(QString, said);
        if (kSanitized && file == QLatin1String("photo"))
            QSKIP("AddressSanitizer's allocator keeps its own limit, at the default");
        QTemporaryDir place;
        QString path = kHostile + QLatin1Char('/') + file;
        // 6000 x 4000, progressive: its coefficients alone take 70 MiB.
        if (file == QLatin1String("photo"))
            path = Write(place, QStringLiteral("photo.jpg"), ProgressiveJpeg(Gradient(6000, 4000)));
        if (file == QLatin1String("text"))
            path = Write(place, QStringLiteral("notes.png"), "no picture here");
        const Run run = RunProgram(options + QStringList{QStringLiteral("-o"), place.filePath(QStringLiteral("out.ico")), path});
        QVERIFY2(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1, run.errors.constData());
        const QString errors = QString::fromUtf8(run.errors);
        QVERIFY2(errors.contains(QStringLiteral("图像文件“%1”%2").arg(path, said)), qPrintable(errors));
        QVERIFY(!QFile::exists(place.filePath(QStringLiteral("out.ico"))));
    }

    // The picture that comes back is the picture decoded in place, field for
    // field and pixel for pixel.
    void decodedAsInPlace_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("png with alpha") << Encode(Gradient(300, 200, QImage::Format_ARGB32), "PNG");
        QTest::newRow("progressive jpeg") << ProgressiveJpeg(Gradient(1200, 900));
        QTest::newRow("tiff") << Encode(Gradient(40, 70), "TIFF");
        QTest::newRow("icon of two entries") << QByteArray();
        QTest::newRow("drawing with text")
            << QByteArrayLiteral("<svg xmlns='http://www.w3.org/2000/svg' width='120' height='40'>"
                                 "<rect width='120' height='40' rx='8' fill='teal'/>"
                                 "<text x='6' y='28' font-size='24' fill='white'>Ag 图标</text></svg>");
        QTest::newRow("damaged png") << Encode(Gradient(50, 50), "PNG").left(200);
    }
    void decodedAsInPlace()
    {
        QFETCH(QByteArray, bytes);
        if (bytes.isEmpty())
            bytes = [] {
                QFile icon(TestData(QStringLiteral("valid/ico_32bit.ico")));
                return icon.open(QIODevice::ReadOnly) ? icon.readAll() : QByteArray();
            }();
        QVERIFY(!bytes.isEmpty());
        const Picture here = DecodePicture(bytes);
        const Picture there = DecodeIsolated(bytes);
        QCOMPARE(there.error, here.error);
        QCOMPARE(int(there.failure), int(here.failure));
        QCOMPARE(there.format, here.format);
        QCOMPARE(there.fullSize, here.fullSize);
        QCOMPARE(there.image, here.image);
        QCOMPARE(there.images, here.images);
        QCOMPARE(there.sizes, here.sizes);
        QCOMPARE(there.depths, here.depths);
        QCOMPARE(there.averages, here.averages);
        QCOMPARE(LiveDecoderProcesses(), 0);
    }

    // A file sent under a read lease is sent as it is; the kernel lets a
    // waiting writer in after the lease-break time, so a file written to
    // while it was decoded says so (its time of last change moved), and a
    // copy never does.
    void leasedFileTellsAChange()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString path = work.filePath(QStringLiteral("picture.png"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(Encode(Gradient(30, 20), "PNG"));
        }
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        int error = 0;
        bool tooLarge = false;
        const SealedPicture leased = SealedPicture::FromDescriptor(fd, -1, &error, &tooLarge);
        ::close(fd);
        QVERIFY(!leased.isNull());
        if (!leased.leased())
            QSKIP("this file system gives no leases");
        QVERIFY(!leased.changed());
        const Picture picture = DecoderProcess().decode(leased);
        QVERIFY(!picture.isNull());
        QVERIFY(!leased.changed());
        // A change of the time of last change stands for a write that got in:
        // a write itself would wait for the lease.
        const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        QVERIFY(leased.changed());

        const SealedPicture copied = SealedPicture::FromBytes(Encode(Gradient(30, 20), "PNG"));
        QVERIFY(!copied.isNull() && !copied.leased() && !copied.changed());
    }

    // A decoder that crashes inside librsvg ends alone: the window says so,
    // naming the file, and the picture loaded before, the icon and the
    // previews stay.
    void crashLeavesTheWindowsWork()
    {
        QTemporaryDir place;
        const QString first = WriteSolidPng(place.path(), QStringLiteral("red.png"), QSize(40, 40), qRgb(200, 0, 0));
        const QString crashing = kHostile + QStringLiteral("/svg_convolve_order_30.svg");
        TestApp app;
        app.choose(IconSize::Single32);
        OnDropPictures(*app.window, {first}, false);
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        const ByteBuffer icon = app.state.OutputIcon;
        const QByteArray picture = app.window->位图画板1->backgroundPicture();
        QVERIFY(!icon.empty());

        OnDropPictures(*app.window, {crashing}, false);
        QCOMPARE(app.dialogs.boxes.size(), 1);
        QVERIFY2(app.dialogs.boxes[0].text.startsWith(QStringLiteral("图像文件“%1”无法读取：解码时出错").arg(crashing)),
                 qPrintable(app.dialogs.boxes[0].text));
        QCOMPARE(app.state.OutputIcon, icon);
        QCOMPARE(app.window->位图画板1->backgroundPicture(), picture);
        QCOMPARE(LiveDecoderProcesses(), 0);
    }

    // 取消 while the decoder is deep inside one filter of librsvg, where no
    // reader can look at a flag: the process is ended, nothing of it is left
    // running, and the picture before stays.
    void cancelEndsADecoderStuckInALibrary()
    {
        QTemporaryDir place;
        const QString first = WriteSolidPng(place.path(), QStringLiteral("blue.png"), QSize(40, 40), qRgb(0, 0, 200));
        TestApp app;
        app.choose(IconSize::Single32);
        OnDropPictures(*app.window, {first}, false);
        const QByteArray picture = app.window->位图画板1->backgroundPicture();

        CancelWhenShown cancel(300);
        SetProgressDelay(0);
        OnDropPictures(*app.window, {kHostile + QStringLiteral("/svg_turbulence_octaves.svg")}, false);
        SetProgressDelay(500);
        QVERIFY(cancel.pressed);
        QCOMPARE(RunningDecodes(), 0);
        QCOMPARE(LiveDecoderProcesses(), 0);
        // Ended by the kernel, not merely left: give it a moment to be torn down.
        QTRY_COMPARE_WITH_TIMEOUT(RunningChildren(), 0, 5000);
        QVERIFY(app.dialogs.boxes.isEmpty());
        QCOMPARE(app.window->位图画板1->backgroundPicture(), picture);
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<QProgressDialog*>(w) || !w->isVisible());
    }

    // Inside the sandbox: no file but the fonts can be opened, none written
    // or made, no socket, no program started, no process forked; threads
    // and allocations within the limit work, one beyond it fails.
    void sandboxRefusesFromInside()
    {
        QTemporaryDir place;
        const QString secret = Write(place, QStringLiteral("secret.txt"), "a secret");
        QDir fonts(QStringLiteral("/usr/share/fonts/truetype/dejavu"));
        const QString font = fonts.filePath(QStringLiteral("DejaVuSans.ttf"));
        QVERIFY2(QFile::exists(font), "fonts-dejavu-core is installed with Qt");
        QProcess probe;
        probe.start(QStringLiteral(VANTREL_SANDBOX_PROBE), {secret, fonts.path(), font, place.path()});
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(probe.exitCode(), 0);
        QStringList expected{QStringLiteral("read-secret refused"), QStringLiteral("read-font allowed"),
                             QStringLiteral("write-font refused"), QStringLiteral("create-file refused"),
                             QStringLiteral("socket refused"), QStringLiteral("spawn refused"),
                             QStringLiteral("fork refused"), QStringLiteral("thread allowed"),
                             QStringLiteral("allocate-256MiB refused"), QStringLiteral("allocate-16MiB allowed")};
        if (kSanitized)  // the sanitizer's allocator is not held by the address-space limit
            expected.removeAt(8);
        QStringList said = QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (kSanitized)
            said.removeIf([](const QString& line) { return line.startsWith(QLatin1String("allocate-256MiB")); });
        QCOMPARE(said, expected);
        QVERIFY(!QFile::exists(place.filePath(QStringLiteral("made-in-sandbox"))));
    }
};

QTEST_MAIN(TestDecodingProcess)
#include "test_decoding_process.moc"
