// The command line: the program itself run as a script runs it, with no
// display and no window system named (DISPLAY, WAYLAND_DISPLAY and
// QT_QPA_PLATFORM unset, where a window would make it abort), against the
// real window for the same pictures; and the window opened with pictures.
#include "convert/workflow.h"
#include "shell/command_line.h"
#include "tests/support/test_app.h"
#include "ui/canvas.h"
#include "ui/files.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

namespace {
struct Run {
    int status = -1;  // the exit status; -1 when the program crashed or hung
    QString out, err;
};

// Runs the program in `folder` as a script would, without a display.
Run Vantrel(const QStringList& arguments, const QString& folder)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral(VANTREL_PROGRAM), arguments);
    Run run;
    if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit)
        run.status = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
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

bool IsIcon(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "ico");
    return bytes.startsWith(QByteArray("\0\0\1\0", 4)) && !reader.read().isNull();
}
}  // namespace

class TestCli : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    QString logo, photo, small;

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
    }
    void wrongCommandLinesWriteNothing()
    {
        QFETCH(QStringList, arguments);
        const Run run = Vantrel(arguments, dir.path());
        QCOMPARE(run.status, 2);
        QVERIFY(run.err.contains("--help"));
        QVERIFY(!QFileInfo::exists(dir.filePath("x.ico")) && !QFileInfo::exists(dir.filePath("x")));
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
                               << QStringList{QStringLiteral("请只拖入一个或两个图像文件！")};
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
        const QStringList arguments = QStringList{"vantrel"} + paths;
        QVERIFY(!IsCommandLineRun(arguments));
        QString wrong;
        QCOMPARE(PicturesToOpen(arguments, &wrong), paths);
        QCOMPARE(wrong, QString());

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
