// The command line: the program itself run as a script runs it, with no
// display and no window system named (DISPLAY, WAYLAND_DISPLAY and
// QT_QPA_PLATFORM unset, where a window would make it abort), against the
// real window for the same pictures, and against the exact averages of the
// pictures; names that are not UTF-8, standard input and output, and a
// closed standard error, as scripts meet them; and the window opened with
// pictures.
#include "convert/workflow.h"
#include "picture/resample.h"
#include "shell/command_line.h"
#include "tests/support/test_app.h"
#include "ui/canvas.h"
#include "ui/files.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
struct Run {
    int status = -1;  // the exit status; -1 when the program crashed or hung
    QString out, err;
    QByteArray output;  // standard output's bytes
};

// Runs the program in `folder` as a script would, without a display (or,
// with `display`, with a window system it could open a window on), `input`
// on its standard input.
Run Vantrel(const QStringList& arguments, const QString& folder, const QByteArray& input = {}, bool display = false)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    if (display)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral(VANTREL_PROGRAM), arguments);
    process.write(input);
    process.closeWriteChannel();
    Run run;
    if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit)
        run.status = process.exitCode();
    run.output = process.readAllStandardOutput();
    run.out = QString::fromUtf8(run.output);
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Runs the program with arguments given as the system's bytes (QProcess
// passes text, as UTF-8), without a display, in `folder`; its standard error
// a pipe whose reader has gone when `closedError`, else /dev/null. The exit
// status, or -1 when a signal ended it.
int VantrelBytes(const QList<QByteArray>& arguments, const QString& folder, bool closedError = false)
{
    int channel[2];
    if (pipe(channel) != 0)
        return -2;
    close(channel[0]);  // the reader, gone before the program writes
    const QByteArray where = QFile::encodeName(folder);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(closedError ? channel[1] : null, STDERR_FILENO);
        if (chdir(where.constData()) != 0)
            _exit(126);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            unsetenv(name);
        std::vector<char*> argv{const_cast<char*>(VANTREL_PROGRAM)};
        for (const QByteArray& a : arguments)
            argv.push_back(const_cast<char*>(a.constData()));
        argv.push_back(nullptr);
        execv(VANTREL_PROGRAM, argv.data());
        _exit(127);
    }
    close(channel[1]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Save(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A soft-edged shape on a transparent ground, wider than high.
QImage Logo()
{
    QImage image(300, 180, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(30, 140, 220));
    painter.setPen(QPen(QColor(240, 90, 20), 9));
    painter.drawEllipse(QRectF(20.5, 12.5, 250, 150));
    return image;
}

// Smooth and busy at once, as a photograph is, higher than wide.
QImage Photo(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x * 255 / size.width(), (x * y) % 251, y * 255 / size.height()));
    return image;
}

// Detail finer than any grid cell (a checker) under soft alpha, larger than
// the grid: an icon cell summed from the wrong pixels shows.
QImage Detailed(QSize size)
{
    QImage image(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgba((x + y) % 2 ? 255 : 0, x * 255 / size.width(), (x * y) % 253, (x * 7 + y * 3) % 256));
    return image;
}

// A small picture drawn pixel by pixel, as a designer draws an icon's small
// size: every pixel different, partial alpha among them.
QImage Drawn(int n, int seed)
{
    QImage image(n, n, QImage::Format_ARGB32);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            image.setPixel(x, y, qRgba((x * 37 + seed) % 256, (y * 53 + seed) % 256, (x * y + seed) % 256,
                                       (x + y) % 5 == 0 ? 0 : (x * 17 + y * 29 + seed) % 256));
    return image;
}

bool IsIcon(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "ico");
    return bytes.startsWith(QByteArray("\0\0\1\0", 4)) && !reader.read().isNull();
}

// Whether `bytes` are a whole icon file: its directory, each image where the
// directory says and the file ending with the last of them, and Qt's reader
// takes it.
bool IsCompleteIcon(const QByteArray& bytes)
{
    const auto le = [&](qsizetype at, int size) {
        quint32 v = 0;
        for (int i = size - 1; i >= 0; --i)
            v = v << 8 | quint8(bytes[at + i]);
        return v;
    };
    if (bytes.size() < 6 || le(0, 2) != 0 || le(2, 2) != 1 || le(4, 2) == 0)
        return false;
    const qsizetype count = le(4, 2), directoryEnd = 6 + 16 * count;
    if (bytes.size() < directoryEnd)
        return false;
    qsizetype end = directoryEnd;
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype size = le(6 + 16 * i + 8, 4), at = le(6 + 16 * i + 12, 4);
        if (size == 0 || at < directoryEnd || at + size > bytes.size())
            return false;
        end = std::max(end, at + size);
    }
    return end == bytes.size() && IsIcon(bytes);
}

// The images of an icon in directory order, read straight from its DIBs:
// 32-bit ones by their alpha, 24-bit ones by their AND mask (a set bit
// transparent, 0), QImage::Format_ARGB32. Empty when one is not such a DIB.
QList<QImage> Entries(const QByteArray& icon)
{
    const auto le = [&](qsizetype at, int bytes) {
        quint32 v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | quint8(icon[at + i]);
        return v;
    };
    QList<QImage> images;
    if (icon.size() < 6)
        return {};
    for (quint32 i = 0; i < le(4, 2); ++i) {
        const qsizetype at = qsizetype(le(6 + 16 * i + 12, 4));
        const int n = int(le(at + 4, 4)), bits = int(le(at + 14, 2));
        if (le(at, 4) != 40 || int(le(at + 8, 4)) != 2 * n || (bits != 32 && bits != 24))
            return {};
        const qsizetype row = (qsizetype(n) * bits / 8 + 3) / 4 * 4, maskRow = (n + 31) / 32 * 4;
        const qsizetype pixels = at + 40, mask = pixels + row * n;
        if (mask + maskRow * n > icon.size())
            return {};
        QImage image(n, n, QImage::Format_ARGB32);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const qsizetype p = pixels + row * (n - 1 - y) + x * bits / 8;
                const bool masked = quint8(icon[mask + maskRow * (n - 1 - y) + x / 8]) & (0x80 >> (x % 8));
                const int alpha = bits == 32 ? quint8(icon[p + 3]) : masked ? 0 : 255;
                image.setPixel(x, y, alpha == 0 ? 0u : qRgba(quint8(icon[p + 2]), quint8(icon[p + 1]), quint8(icon[p]), alpha));
            }
        images << image;
    }
    return images;
}

// What an icon's image of a drawing shows: the drawing, alpha-0 pixels 0.
QImage AsStored(QImage image)
{
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 0)
                image.setPixel(x, y, 0);
    return image;
}

// The exact average of `picture` fitted into n x n keeping its aspect: its
// longer side n, its shorter rounded, centred to whole pixels, transparent
// around.
QImage Padded(const QImage& picture, int n)
{
    const bool wide = picture.width() >= picture.height();
    const int longer = std::max(picture.width(), picture.height()), shorter = std::min(picture.width(), picture.height());
    const int across = std::max((2 * n * shorter + longer) / (2 * longer), 1);
    const QSize size = wide ? QSize(n, across) : QSize(across, n);
    const QImage fitted = ScalePicture(picture, size.width(), size.height());
    QImage square(n, n, QImage::Format_ARGB32);
    square.fill(0);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            square.setPixel((n - size.width()) / 2 + x, (n - size.height()) / 2 + y, fitted.pixel(x, y));
    return square;
}

// The names in a folder as the system holds them (QDir leaves out names that
// are not UTF-8).
QList<QByteArray> NamesIn(const QByteArray& folder)
{
    QList<QByteArray> names;
    if (DIR* d = opendir(folder.constData())) {
        while (const dirent* entry = readdir(d))
            if (qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0)
                names << QByteArray(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

QList<int> SizesOf(const QList<QImage>& images)
{
    QList<int> sizes;
    for (const QImage& image : images)
        sizes << image.width();
    return sizes;
}

const QList<int> kWindows11{16, 20, 24, 30, 32, 36, 40, 48, 60, 64, 72, 80, 96, 128, 256};
const QString kWindows11Sizes = QStringLiteral("16,20,24,30,32,36,40,48,60,64,72,80,96,128,256");
}  // namespace

class TestCli : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    QString logo, photo, small, detailed;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        logo = dir.filePath("logo.png");
        photo = dir.filePath("photo.jpg");
        small = dir.filePath("small.tif");  // smaller than 48: its full set keeps 16, 24 and 32
        QVERIFY(Save(logo, Encode(Logo(), "PNG")));
        QVERIFY(Save(photo, Encode(Photo({480, 640}), "JPG")));
        QVERIFY(Save(small, Encode(Logo().scaled(40, 24), "TIFF")));
        detailed = dir.filePath("detailed.png");
        QVERIFY(Save(detailed, Encode(Detailed({1000, 700}), "PNG")));
        QVERIFY(Save(dir.filePath("drawn16.png"), Encode(Drawn(16, 1), "PNG")));
        QVERIFY(Save(dir.filePath("drawn32.png"), Encode(Drawn(32, 2), "PNG")));
        QVERIFY(Save(dir.filePath("big.png"), Encode(Photo({1000, 1000}), "PNG")));
        // A drawing with a layer: rendered at 768, fewer pixels than big.png.
        QVERIFY(Save(dir.filePath("drawing.svg"),
                     "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='100' viewBox='0 0 100 100'>"
                     "<g opacity='0.8'><circle cx='50' cy='50' r='40' fill='#2080e0'/></g></svg>"));
    }

    // The window converts and saves (the classic icon, or the full set as
    // the save dialog's second file type); the command line writes the same
    // pictures in the same form.
    void writesWhatTheWindowSaves_data()
    {
        QTest::addColumn<QString>("form");  // --form, none for its default
        QTest::addColumn<QStringList>("pictures");
        QTest::addColumn<IconSize>("windowForm");
        QTest::addColumn<int>("fileType");  // the save dialog's: 0 the classic icon, 1 the full set
        QTest::newRow("16") << "16" << QStringList{"logo.png"} << IconSize::Single16 << 0;
        QTest::newRow("32") << "32" << QStringList{"photo.jpg"} << IconSize::Single32 << 0;
        QTest::newRow("16,32") << "16,32" << QStringList{"logo.png", "photo.jpg"} << IconSize::Both << 0;
        QTest::newRow("full by default") << "" << QStringList{"photo.jpg"} << IconSize::Single32 << 1;
        QTest::newRow("full, as saved from 单16×16")
            << "full" << QStringList{"small.tif"} << IconSize::Single16 << 1;
        QTest::newRow("full of two pictures")
            << "full" << QStringList{"logo.png", "photo.jpg"} << IconSize::Both << 1;
    }
    void writesWhatTheWindowSaves()
    {
        QFETCH(QString, form);
        QFETCH(QStringList, pictures);
        QFETCH(IconSize, windowForm);
        QFETCH(int, fileType);

        TestApp app;
        app.choose(windowForm);
        for (const QString& picture : pictures)
            app.dialogs.fileAnswers << dialogs::FileChoice(dir.filePath(picture));
        QTest::mouseClick(app.window->选择图片, Qt::LeftButton);
        QTest::mouseClick(app.window->转换, Qt::LeftButton);
        const QString saved = dir.filePath("window.ico");
        app.dialogs.fileAnswers = {dialogs::FileChoice(saved, fileType)};
        QTest::mouseClick(app.window->保存, Qt::LeftButton);
        const QByteArray expected = ReadFile(saved);
        QVERIFY(IsIcon(expected));

        QStringList arguments{"-o", "cli.ico"};
        if (!form.isEmpty())
            arguments << "--form" << form;
        const Run run = Vantrel(arguments + pictures, dir.path());
        QCOMPARE(run.err, QString());
        QCOMPARE(run.status, 0);
        QCOMPARE(ReadFile(dir.filePath("cli.ico")), expected);
        QVERIFY(QFile::remove(dir.filePath("cli.ico")) && QFile::remove(saved));
    }

    // A folder of pictures where some cannot be made: each is named once on
    // standard error, the others are written, the user's icon is kept (unless
    // --force), and the status says not every icon was written.
    void folderWithPicturesThatFail()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString out = work.filePath("out");
        QVERIFY(QDir().mkpath(out));
        const QByteArray userIcon = "the user's own icon";
        QVERIFY(Save(out + "/kept.ico", userIcon));
        QVERIFY(QFile::copy(photo, work.filePath("photo.jpg")));
        QVERIFY(QFile::copy(logo, work.filePath("logo.png")));
        QVERIFY(QFile::copy(small, work.filePath("logo.tif")));  // its icon would be logo.ico too
        QVERIFY(Save(work.filePath("kept.bmp"), Encode(Photo({50, 40}), "BMP")));
        QVERIFY(Save(work.filePath("broken.png"), ReadFile(logo).left(300)));  // cut short
        const QStringList arguments{"-d",         "out",       "photo.jpg", "broken.png",
                                    "missing.png", "kept.bmp", "logo.png",  "logo.tif"};

        const Run run = Vantrel(arguments, work.path());
        QCOMPARE(run.status, 1);
        QCOMPARE(run.out, QString());  // no progress when standard error is not a terminal
        const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        for (const char* named : {"“broken.png”", "“missing.png”", "“out/kept.ico”", "“logo.tif”"})
            QVERIFY2(run.err.count(named) == 1, qPrintable(run.err));
        // The system's reason in Chinese, as the rest.
        QVERIFY2(run.err.contains(QStringLiteral("“missing.png”无法读取：没有那个文件或目录")), qPrintable(run.err));
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{"kept.ico", "logo.ico", "photo.ico"}));
        QVERIFY(IsIcon(ReadFile(out + "/photo.ico")));
        QVERIFY(IsIcon(ReadFile(out + "/logo.ico")));
        QCOMPARE(ReadFile(out + "/kept.ico"), userIcon);

        const Run forced = Vantrel(QStringList{"--force"} + arguments, work.path());
        QCOMPARE(forced.status, 1);
        QCOMPARE(forced.err.split('\n', Qt::SkipEmptyParts).size(), 3);
        QVERIFY(!forced.err.contains("kept"));
        QVERIFY(IsIcon(ReadFile(out + "/kept.ico")));
    }

    // A batch's icons, made durable together at its end, are whole files once
    // it has ended: every one parses to its end, no temporary file is left,
    // and an icon that cannot be written (its name a folder's) or a picture
    // that cannot be read is named, with nothing half-written for it.
    void batchIconsAreCompleteFiles()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        QStringList pictures;
        // Enough that the icons are put in place on several threads.
        for (int i = 0; i < 80; ++i) {
            const QString name = QStringLiteral("p%1%2").arg(i).arg(i % 2 ? ".png" : ".jpg");
            QVERIFY(Save(work.filePath(name), Encode(Photo({20 + 3 * i, 30 + i % 7}), i % 2 ? "PNG" : "JPG")));
            pictures << name;
        }
        QVERIFY(Save(work.filePath("broken.png"), ReadFile(logo).left(200)));
        QVERIFY(QFile::copy(logo, work.filePath("taken.png")));
        QVERIFY(QDir().mkpath(work.filePath("out/taken.ico")));
        QStringList expected{"taken.ico"};
        for (const QString& picture : pictures)
            expected << QFileInfo(picture).completeBaseName() + ".ico";
        std::sort(expected.begin(), expected.end());
        const QDir out(work.filePath("out"));
        // Into an empty folder, then again over the icons written (--force).
        for (const QStringList& force : {QStringList{}, QStringList{"--force"}}) {
            const Run run =
                Vantrel(force + QStringList{"-j", "4", "-d", "out", "broken.png", "taken.png"} + pictures, work.path());
            QCOMPARE(run.status, 1);
            QCOMPARE(run.err.split('\n', Qt::SkipEmptyParts).size(), 2);
            QVERIFY2(run.err.contains(QStringLiteral("“broken.png”")), qPrintable(run.err));
            QVERIFY2(run.err.contains(QStringLiteral("图标文件“out/taken.ico”无法保存：是一个文件夹")), qPrintable(run.err));
            QCOMPARE(out.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), expected);
            for (const QString& icon : expected)
                if (icon != "taken.ico")
                    QVERIFY2(IsCompleteIcon(ReadFile(out.filePath(icon))), qPrintable(icon));
        }
    }

    // A folder one may write into but not read (permissions -wx) cannot be
    // opened to be synced as a whole: its icons are still written, each
    // flushed on its own, and the run succeeds. As root, whom permissions do
    // not bind, the program runs as nobody (setpriv), the folder nobody's.
    void batchIntoFolderWithoutReadPermission()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        QVERIFY(QFile::copy(logo, work.filePath("a.png")));
        QVERIFY(QFile::copy(photo, work.filePath("b.jpg")));
        const QByteArray out = QFile::encodeName(work.filePath("out"));
        QCOMPARE(::mkdir(out.constData(), 0700), 0);
        QStringList command{QStringLiteral(VANTREL_PROGRAM)};
        if (::geteuid() == 0) {
            QCOMPARE(::chown(out.constData(), 65534, 65534), 0);
            for (const char* name : {"", "/a.png", "/b.jpg"})
                QCOMPARE(::chmod((QFile::encodeName(work.path()) + name).constData(), *name ? 0644 : 0755), 0);
            command = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"} + command;
        }
        QCOMPARE(::chmod(out.constData(), 0300), 0);
        QProcess process;
        process.setWorkingDirectory(work.path());
        process.start(command.first(), command.mid(1) + QStringList{"-d", "out", "a.png", "b.jpg"});
        QVERIFY(process.waitForFinished(60000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 0, qPrintable(err));
        QCOMPARE(::chmod(out.constData(), 0700), 0);
        const QDir folder(work.filePath("out"));
        QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden, QDir::Name), (QStringList{"a.ico", "b.ico"}));
        for (const QString& icon : folder.entryList(QDir::Files))
            QVERIFY(IsCompleteIcon(ReadFile(folder.filePath(icon))));
    }

    // A batch ended by a signal while it waits on a picture (a pipe no one
    // writes yet) leaves no temporary file behind, and no icon that is not
    // whole; started ignoring SIGHUP (as under nohup), it goes on.
    void endedBatchLeavesNoTemporaryFiles_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("ignored");
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGHUP ignored") << int(SIGHUP) << true;
    }
    void endedBatchLeavesNoTemporaryFiles()
    {
        QFETCH(int, signal);
        QFETCH(bool, ignored);
        QTemporaryDir work;
        QVERIFY(work.isValid());
        QVERIFY(QFile::copy(logo, work.filePath("a.png")));
        QVERIFY(QFile::copy(photo, work.filePath("b.jpg")));
        QCOMPARE(::mkfifo(QFile::encodeName(work.filePath("waits.png")).constData(), 0600), 0);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(work.path());
        struct sigaction former {}, ignore {};
        ignore.sa_handler = SIG_IGN;
        if (ignored)
            ::sigaction(signal, &ignore, &former);
        process.start(QStringLiteral(VANTREL_PROGRAM), {"-j", "1", "-d", "out", "a.png", "b.jpg", "waits.png"});
        const bool started = process.waitForStarted();
        if (ignored)
            ::sigaction(signal, &former, nullptr);
        QVERIFY(started);
        // Both icons made (waiting to be placed, or placed) before the pipe.
        const QDir out(work.filePath("out"));
        const auto made = [&] { return out.entryList(QDir::Files | QDir::Hidden).size(); };
        QTRY_COMPARE_WITH_TIMEOUT(made(), 2, 60000);
        QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
        if (ignored) {
            // Still there, it reads the picture once one is written.
            QTest::qWait(200);
            QCOMPARE(process.state(), QProcess::Running);
            QVERIFY(Save(work.filePath("waits.png"), ReadFile(logo)));
            QVERIFY(process.waitForFinished(60000));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
            QCOMPARE(out.entryList(QDir::Files | QDir::Hidden, QDir::Name),
                     (QStringList{"a.ico", "b.ico", "waits.ico"}));
        } else {
            QVERIFY(process.waitForFinished(20000));
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        }
        for (const QString& name : out.entryList(QDir::Files | QDir::Hidden)) {
            QVERIFY2(!name.startsWith('.'), qPrintable(name));
            QVERIFY2(IsCompleteIcon(ReadFile(out.filePath(name))), qPrintable(name));
        }
    }

    // A command line that cannot be right writes nothing and says why.
    void wrongCommandLinesWriteNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no picture") << QStringList{"-o", "x.ico"};
        QTest::newRow("16,32 with one picture") << QStringList{"--form", "16,32", "-o", "x.ico", "logo.png"};
        QTest::newRow("16 with two pictures") << QStringList{"--form", "16", "-o", "x.ico", "logo.png", "photo.jpg"};
        QTest::newRow("16,32 into a folder") << QStringList{"--form", "16,32", "-d", "x", "logo.png", "photo.jpg"};
        QTest::newRow("both -o and -d") << QStringList{"-o", "x.ico", "-d", "x", "logo.png"};
        QTest::newRow("unknown form") << QStringList{"--form", "48", "-o", "x.ico", "logo.png"};
        QTest::newRow("-o twice") << QStringList{"-o", "y.ico", "-o", "x.ico", "logo.png"};
        QTest::newRow("--form twice") << QStringList{"--form", "full", "--form", "32", "-o", "x.ico", "logo.png"};
        QTest::newRow("-f twice") << QStringList{"-f", "--force", "-o", "x.ico", "logo.png"};
        QTest::newRow("size 0") << QStringList{"--sizes", "0,16", "-o", "x.ico", "logo.png"};
        QTest::newRow("size 257") << QStringList{"--sizes", "16,257", "-o", "x.ico", "logo.png"};
        QTest::newRow("size repeated") << QStringList{"--sizes", "16,32,16", "-o", "x.ico", "logo.png"};
        QTest::newRow("no sizes") << QStringList{"--sizes", "", "-o", "x.ico", "logo.png"};
        QTest::newRow("size not a number") << QStringList{"--sizes", "16,big", "-o", "x.ico", "logo.png"};
        QTest::newRow("sizes of a classic form") << QStringList{"--form", "32", "--sizes", "32", "-o", "x.ico", "logo.png"};
        QTest::newRow("unknown fit") << QStringList{"--fit", "crop", "-o", "x.ico", "logo.png"};
        QTest::newRow("no workers") << QStringList{"-j", "0", "-d", "x", "logo.png"};
        QTest::newRow("workers not a number") << QStringList{"--jobs", "all", "-d", "x", "logo.png"};
        QTest::newRow("standard input twice") << QStringList{"-o", "x.ico", "-", "-"};
        QTest::newRow("standard input into a folder") << QStringList{"-d", "x", "-"};
        // Asking for the window wrongly: refused before any window could be.
        QTest::newRow("--form without -o") << QStringList{"--form", "32", "logo.png"};
        QTest::newRow("unknown option") << QStringList{"-x", "logo.png"};
        QTest::newRow("--form without its value") << QStringList{"--form"};
        QTest::newRow("-f without -o") << QStringList{"-f", "logo.png"};
        QTest::newRow("--fit without -o") << QStringList{"--fit", "pad", "logo.png"};
        QTest::newRow("the window from standard input") << QStringList{"-"};
    }
    void wrongCommandLinesWriteNothing()
    {
        QFETCH(QStringList, arguments);
        const Run run = Vantrel(arguments, dir.path());
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.startsWith(QStringLiteral("vantrel：")) && run.err.contains("--help"), qPrintable(run.err));
        QVERIFY(!QFileInfo::exists(dir.filePath("x.ico")) && !QFileInfo::exists(dir.filePath("x")) &&
                !QFileInfo::exists(dir.filePath("y.ico")));
        // Where a window could open, the same words and the same status:
        // nothing of Qt's has started.
        const Run withDisplay = Vantrel(arguments, dir.path(), {}, true);
        QCOMPARE(withDisplay.status, 2);
        QCOMPARE(withDisplay.err, run.err);
    }

    // The window asked for where there is none says so, and ends.
    void windowWithoutDisplay()
    {
        const Run run = Vantrel({"logo.png"}, dir.path());
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains("DISPLAY") && run.err.contains("-o"), qPrintable(run.err));
        QVERIFY(!run.err.contains("Reinstalling"));
        // A picture named -o looks to the launcher like a run that writes
        // icons; the command line's program hands it on to the window's.
        const Run named = Vantrel({"--", "-o"}, dir.path());
        QCOMPARE(named.status, 2);
        QVERIFY2(named.err.contains("DISPLAY"), qPrintable(named.err));
    }

    // `-o -` writes the icon to standard output, `-` reads the picture from
    // standard input: the same bytes as from and to files.
    void standardInputAndOutput_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("full set") << QStringList{};
        QTest::newRow("32") << QStringList{"--form", "32"};
    }
    void standardInputAndOutput()
    {
        QFETCH(QStringList, options);
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const Run fromFile = Vantrel(options + QStringList{"-o", "file.ico", logo}, work.path());
        QCOMPARE(fromFile.status, 0);
        const QByteArray expected = ReadFile(work.filePath("file.ico"));
        QVERIFY(IsIcon(expected));

        const Run toOutput = Vantrel(options + QStringList{"-o", "-", logo}, work.path());
        QCOMPARE(toOutput.status, 0);
        QCOMPARE(toOutput.output, expected);
        const Run fromInput = Vantrel(options + QStringList{"-o", "in.ico", "-"}, work.path(), ReadFile(logo));
        QCOMPARE(fromInput.status, 0);
        QCOMPARE(ReadFile(work.filePath("in.ico")), expected);
        const Run both = Vantrel(options + QStringList{"-o", "-", "-"}, work.path(), ReadFile(logo));
        QCOMPARE(both.status, 0);
        QCOMPARE(both.output, expected);
        QCOMPARE(QDir(work.path()).entryList(QDir::Files), (QStringList{"file.ico", "in.ico"}));

        // Nothing a picture on standard input: named as `-`.
        const Run empty = Vantrel(options + QStringList{"-o", "-", "-"}, work.path(), "not a picture");
        QCOMPARE(empty.status, 1);
        QVERIFY(empty.output.isEmpty());
        QVERIFY2(empty.err.contains(QStringLiteral("“-”无法识别")), qPrintable(empty.err));
    }

    // A batch whose standard error is a pipe its reader has closed goes on:
    // every good icon written, the status says one was not.
    void closedStandardError()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        QVERIFY(Save(work.filePath("bad.png"), "no picture"));
        QVERIFY(Save(work.filePath("worse.png"), "no picture either"));
        QList<QByteArray> arguments{"-d", "out", "bad.png"};
        for (const char* name : {"logo", "photo", "small", "detailed"}) {
            const QString from = QDir(dir.path()).entryList({QString::fromLatin1(name) + ".*"}).value(0);
            QVERIFY(QFile::copy(dir.filePath(from), work.filePath(from)));
            arguments << QFile::encodeName(from);
        }
        arguments << "worse.png";
        QCOMPARE(VantrelBytes(arguments, work.path(), true), 1);
        const QStringList written = QDir(work.filePath("out")).entryList(QDir::Files, QDir::Name);
        QCOMPARE(written, (QStringList{"detailed.ico", "logo.ico", "photo.ico", "small.ico"}));
        for (const QString& icon : written)
            QVERIFY(IsIcon(ReadFile(work.filePath("out/" + icon))));
    }

    // Names that are not UTF-8 (from an old archive) are opened and written
    // byte for byte: the picture read, its icon named after it, on the
    // command line and from "Open with".
    void namesThatAreNotUtf8()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QByteArray picture("lat\xe9.png"), icon("ic\xf4ne.ico");
        const QByteArray where = QFile::encodeName(work.path()) + '/';
        const QByteArray bytes = ReadFile(logo);
        const int fd = ::open((where + picture).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, bytes.constData(), std::size_t(bytes.size())), ssize_t(bytes.size()));
        ::close(fd);

        QCOMPARE(VantrelBytes({"-d", "out", picture}, work.path()), 0);
        QCOMPARE(VantrelBytes({"-o", icon, picture}, work.path()), 0);
        QCOMPARE(VantrelBytes({"--form", "32", "-o", "out/" + icon, picture}, work.path()), 0);
        const QByteArray expected = ReadFile(FileNameText(where + "out/" + icon));
        QVERIFY(IsIcon(expected));
        const QString named = FileNameText(where + "out/lat\xe9.ico");
        QVERIFY(named.contains(QChar(0xDCE9)));
        QVERIFY(IsIcon(ReadFile(named)));
        QVERIFY(IsIcon(ReadFile(FileNameText(where + icon))));
        struct stat info {};
        QCOMPARE(::stat((where + "out/lat\xe9.ico").constData(), &info), 0);
        // Nothing else written: no name of replacement characters, no temporary file.
        QCOMPARE(NamesIn(where + "out"), (QList<QByteArray>{icon, "lat\xe9.ico"}));
        QCOMPARE(NamesIn(where), (QList<QByteArray>{icon, picture, "out"}));

        // The window opened with it by a file manager.
        QByteArray program("vantrel"), path = where + picture;
        char* argv[] = {program.data(), path.data()};
        const CommandLine line = ReadCommandLine(ArgumentsOf(2, argv));
        QVERIFY(line.opensWindow);
        QCOMPARE(line.pictures.size(), 1);
        TestApp app;
        OnOpenPictures(*app.window, line.pictures);
        QVERIFY(app.dialogs.boxes.isEmpty());
        QCOMPARE(app.window->位图画板1->backgroundPicture(), bytes);
    }

    // Any number of workers writes the same icons, and names the same faults.
    void workersWriteTheSame()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        QStringList pictures;
        for (int i = 0; i < 9; ++i) {
            const QString name = QStringLiteral("p%1%2").arg(i).arg(i % 3 ? ".png" : ".jpg");
            QVERIFY(Save(work.filePath(name), i == 4 ? QByteArray("broken") : Encode(Photo({200 + 37 * i, 150}), i % 3 ? "PNG" : "JPG")));
            pictures << name;
        }
        const Run one = Vantrel(QStringList{"-j", "1", "-d", "one"} + pictures, work.path());
        const Run many = Vantrel(QStringList{"--jobs", "4", "-d", "many"} + pictures, work.path());
        QCOMPARE(one.status, 1);
        QCOMPARE(many.status, 1);
        QCOMPARE(many.err, one.err);
        const QStringList icons = QDir(work.filePath("one")).entryList(QDir::Files, QDir::Name);
        QCOMPARE(icons.size(), 8);
        QCOMPARE(QDir(work.filePath("many")).entryList(QDir::Files, QDir::Name), icons);
        for (const QString& icon : icons)
            QCOMPARE(ReadFile(work.filePath("many/" + icon)), ReadFile(work.filePath("one/" + icon)));
    }

    // --sizes: every size listed, in its order, each the exact average of the
    // whole picture (as ScalePicture makes it from the picture held whole),
    // stretched or, with --fit pad, kept to its aspect on a transparent
    // square; sizes larger than the picture there too.
    void sizesAndFit_data()
    {
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("sizes");  // --sizes, none for the default
        QTest::addColumn<QString>("fit");
        QTest::addColumn<QList<int>>("entries");
        QTest::newRow("Windows 11's sizes") << "detailed.png" << kWindows11Sizes << "stretch" << kWindows11;
        QTest::newRow("Windows 11's sizes, padded") << "detailed.png" << kWindows11Sizes << "pad" << kWindows11;
        QTest::newRow("padded, the usual sizes") << "logo.png" << "" << "pad" << QList<int>{16, 24, 32, 48, 64, 128, 256};
        QTest::newRow("any order, larger than the picture") << "small.tif" << "256,1,17,16" << "stretch"
                                                            << QList<int>{256, 1, 17, 16};
        QTest::newRow("the usual, a small picture leaves out") << "small.tif" << "" << "pad" << QList<int>{16, 24, 32};
        QTest::newRow("a photo higher than wide, padded") << "photo.jpg" << "20,40,80" << "pad" << QList<int>{20, 40, 80};
    }
    void sizesAndFit()
    {
        QFETCH(QString, picture);
        QFETCH(QString, sizes);
        QFETCH(QString, fit);
        QFETCH(QList<int>, entries);
        QStringList arguments{"--fit", fit, "-o", "-", picture};
        if (!sizes.isEmpty())
            arguments = QStringList{"--sizes", sizes} + arguments;
        const Run run = Vantrel(arguments, dir.path());
        QCOMPARE(run.err, QString());
        QCOMPARE(run.status, 0);
        const QList<QImage> images = Entries(run.output);
        QCOMPARE(SizesOf(images), entries);
        QImage full;
        QVERIFY(full.load(dir.filePath(picture)));
        full = full.convertToFormat(full.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        for (const QImage& image : images) {
            const int n = image.width();
            const QImage expected = fit == "pad" ? Padded(full, n) : ScalePicture(full, n, n);
            QVERIFY2(image == expected, qPrintable(QStringLiteral("size %1").arg(n)));
        }
    }

    // The classic forms kept to the picture's aspect too: the cells outside
    // the picture transparent, the others as the pad image's at least half
    // covered.
    void classicFormPadded()
    {
        const Run run = Vantrel({"--form", "32", "--fit", "pad", "-o", "-", "logo.png"}, dir.path());
        QCOMPARE(run.status, 0);
        const QList<QImage> images = Entries(run.output);
        QCOMPARE(SizesOf(images), QList<int>{32});
        const QImage expected = Padded(Logo(), 32);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const QRgb want = expected.pixel(x, y);
                QCOMPARE(images[0].pixel(x, y), qAlpha(want) < 128 ? 0u : want | 0xFF000000u);
            }
        QCOMPARE(qAlpha(images[0].pixel(16, 0)), 0);  // above the picture
    }

    // A picture for each size: a picture exactly one of the sizes is that
    // image as drawn; the others come from the largest picture (a drawing
    // counting as the largest), as from it alone.
    void aPictureForEachSize_data()
    {
        QTest::addColumn<QStringList>("pictures");
        QTest::addColumn<QString>("largest");
        QTest::addColumn<QString>("sizes");
        QTest::newRow("two drawn sizes and a logo") << QStringList{"logo.png", "drawn16.png", "drawn32.png"} << "logo.png"
                                                    << "";
        QTest::newRow("the largest last, Windows 11's sizes")
            << QStringList{"drawn32.png", "drawn16.png", "photo.jpg"} << "photo.jpg" << kWindows11Sizes;
        QTest::newRow("a drawing counts as the largest")
            << QStringList{"big.png", "drawn16.png", "drawing.svg"} << "drawing.svg" << "";
    }
    void aPictureForEachSize()
    {
        QFETCH(QStringList, pictures);
        QFETCH(QString, largest);
        QFETCH(QString, sizes);
        const QStringList options = sizes.isEmpty() ? QStringList{} : QStringList{"--sizes", sizes};
        const Run run = Vantrel(options + QStringList{"-o", "-"} + pictures, dir.path());
        QCOMPARE(run.err, QString());
        QCOMPARE(run.status, 0);
        const Run alone = Vantrel(options + QStringList{"-o", "-", largest}, dir.path());
        QCOMPARE(alone.status, 0);
        const QList<QImage> images = Entries(run.output), fromLargest = Entries(alone.output);
        QCOMPARE(SizesOf(images), SizesOf(fromLargest));
        for (qsizetype i = 0; i < images.size(); ++i) {
            const int n = images[i].width();
            const QString drawn = QStringLiteral("drawn%1.png").arg(n);
            if (pictures.contains(drawn)) {
                QImage expected;
                QVERIFY(expected.load(dir.filePath(drawn)));
                QVERIFY2(images[i] == AsStored(expected), qPrintable(drawn));
            } else {
                QVERIFY2(images[i] == fromLargest[i], qPrintable(QStringLiteral("size %1").arg(n)));
            }
        }
    }


    // Pictures named when the program starts, as a file manager names them:
    // taken as a drop, with the form chosen for it by their number.
    void windowOpensWithPictures_data()
    {
        QTest::addColumn<QStringList>("pictures");
        QTest::addColumn<QString>("checked");  // the radio button then checked, if any
        QTest::addColumn<QStringList>("loaded");  // what 位图画板1 and 位图画板2 then hold
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("one") << QStringList{"photo.jpg"} << "单选框2" << QStringList{"photo.jpg", ""} << QStringList{};
        QTest::newRow("two") << QStringList{"logo.png", "photo.jpg"} << "单选框3"
                             << QStringList{"logo.png", "photo.jpg"} << QStringList{};
        QTest::newRow("three") << QStringList{"logo.png", "photo.jpg", "small.tif"} << "" << QStringList{"", ""}
                               << QStringList{QStringLiteral("窗口启动时只能打开一个或两个图像文件！")};
    }
    void windowOpensWithPictures()
    {
        QFETCH(QStringList, pictures);
        QFETCH(QString, checked);
        QFETCH(QStringList, loaded);
        QFETCH(QStringList, boxes);
        QStringList paths;
        for (const QString& picture : pictures)
            paths << dir.filePath(picture);
        const CommandLine line = ReadCommandLine(QStringList{"vantrel"} + paths);
        QVERIFY(line.opensWindow);
        QCOMPARE(line.pictures, paths);

        TestApp app;
        OnOpenPictures(*app.window, paths);
        for (QRadioButton* radio : {app.window->单选框1, app.window->单选框2, app.window->单选框3})
            QCOMPARE(radio->isChecked(), radio->objectName() == checked);
        QCOMPARE(app.dialogs.texts(), boxes);
        QVERIFY(app.dialogs.fileRequests.isEmpty());
        const Canvas* canvases[] = {app.window->位图画板1, app.window->位图画板2};
        for (int i = 0; i < 2; ++i)
            QCOMPARE(canvases[i]->backgroundPicture(),
                     loaded[i].isEmpty() ? QByteArray() : ReadFile(dir.filePath(loaded[i])));
    }
};

QTEST_MAIN(TestCli)
#include "test_cli.moc"
