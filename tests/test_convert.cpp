// The main window's workflow against the real window: choosing pictures,
// converting, saving and clearing, with scripted dialogs recording every box.
#include "convert/workflow.h"
#include "tests/support/test_app.h"
#include "ui/canvas.h"
#include "ui/files.h"
#include "ui/picture_loading.h"
#include "picture/resample.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QGroupBox>
#include <QHash>
#include <QImageReader>
#include <QMimeData>
#include <QProcess>
#include <QLabel>
#include <QButtonGroup>
#include <QPushButton>
#include <QRadioButton>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const QString kWarn = QStringLiteral("警告");
const QString kNoPicture = QStringLiteral("你还未载入图像文件！");
const QString kUnrecognised = QStringLiteral("图像文件无法识别！");
const QString kPictureFilter = QStringLiteral(
    "图像文件|*.bmp;*.jpg;*.jpeg;*.jpe;*.jfif;*.gif;*.tif;*.tiff;*.pcx;*.ico;*.cur;*.png;*.webp;*.avif;*.heic;*.heif;*.jxl;*.svg;*.svgz|所有文件(*.*)|*.*");

QImage Solid(QSize size, QColor colour, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(size, format);
    image.fill(colour);
    return image;
}

QImage Gradient(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x * 255 / size.width(), y * 255 / size.height(), (x ^ y) & 0xFF));
    return image;
}

QString WriteTemp(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write a fixture");
    return path;
}

QByteArray Bytes(const ByteBuffer& b) { return ToQByteArray(b); }

// Everything a workflow button may change, to show that a refused action changed nothing.
struct Snapshot {
    ByteBuffer output, pixels16, pixels32;
    QByteArray picture1, picture2, iconBackground1, iconBackground2;
    QImage icon1, icon2;
    bool shown[4];

    explicit Snapshot(const TestApp& app)
        : output(app.state.OutputIcon), pixels16(app.state.Pixels16), pixels32(app.state.Pixels32),
          picture1(app.window->位图画板1->backgroundPicture()), picture2(app.window->位图画板2->backgroundPicture()),
          iconBackground1(app.window->图标画板1->backgroundPicture()),
          iconBackground2(app.window->图标画板2->backgroundPicture()), icon1(app.window->图标画板1->image()),
          icon2(app.window->图标画板2->image()),
          shown{app.window->图标画板1->isVisibleTo(app.window.get()), app.window->图标画板2->isVisibleTo(app.window.get()),
                app.window->标签1->isVisibleTo(app.window.get()), app.window->标签2->isVisibleTo(app.window.get())}
    {
    }
    bool operator==(const Snapshot& o) const
    {
        return output == o.output && pixels16 == o.pixels16 && pixels32 == o.pixels32 && picture1 == o.picture1 &&
               picture2 == o.picture2 && iconBackground1 == o.iconBackground1 && iconBackground2 == o.iconBackground2 &&
               icon1 == o.icon1 && icon2 == o.icon2 && std::equal(shown, shown + 4, o.shown);
    }
};

// Records the order in which watched controls are hidden and shown.
class VisibilityLog : public QObject {
public:
    QStringList events;
    void watch(QWidget* w) { w->installEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::HideToParent)
            events << "hide " + o->objectName();
        else if (e->type() == QEvent::ShowToParent)
            events << "show " + o->objectName();
        return false;
    }
};

bool Visible(const TestApp& app, QWidget* w) { return w->isVisibleTo(app.window.get()); }

void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

// Loads a picture through 选择图片 (one dialog in single mode).
void Select(TestApp& app, const QString& path)
{
    app.dialogs.fileAnswers = {path};
    Click(app.window->选择图片);
}

// A ring on a transparent background, 64 x 64, with hard edges.
QImage Ring(QColor colour)
{
    QImage image(64, 64, QImage::Format_ARGB32);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const double dx = x + 0.5 - 29, dy = y + 0.5 - 33, r = std::sqrt(dx * dx + dy * dy);
            image.setPixel(x, y, r >= 13 && r <= 27 ? colour.rgb() : qRgba(0, 0, 0, 0));
        }
    }
    return image;
}

// The alpha of image `index` of an icon file as ImageMagick reads it, a byte a pixel.
QByteArray AlphaByImageMagick(const QString& path, int index)
{
    QProcess convert;
    convert.start(QStringLiteral("convert"), {QStringLiteral("%1[%2]").arg(path).arg(index), QStringLiteral("-alpha"),
                                               QStringLiteral("extract"), QStringLiteral("-depth"), QStringLiteral("8"),
                                               QStringLiteral("gray:-")});
    if (!convert.waitForFinished(30000) || convert.exitCode() != 0)
        qWarning("ImageMagick's convert failed: %s", convert.readAllStandardError().constData());
    return convert.readAllStandardOutput();
}

// Chooses two pictures in Both and converts them.
void ConvertBoth(TestApp& app, const QString& first, const QString& second)
{
    app.choose(IconSize::Both);
    app.dialogs.fileAnswers = {first, second};
    Click(app.window->选择图片);
    Click(app.window->转换);
}

// Converts two pictures in Both and forgets the boxes and dialogs that took:
// what choosing pictures afterwards must leave alone.
Snapshot ConvertBothFirst(TestApp& app, const QString& first, const QString& second)
{
    ConvertBoth(app, first, second);
    app.dialogs.boxes.clear();
    app.dialogs.fileRequests.clear();
    return Snapshot(app);
}

// The colour a single n x n icon stores for cell (x, y), from its blue, green, red bytes.
QColor StoredColour(const ByteBuffer& single, int n, int x, int y)
{
    const std::size_t o = *PixelOffset(n, x, y);
    return QColor(single[o + 2], single[o + 1], single[o]);
}

int PixelOffsetOf(int n, const ByteBuffer& icon) { return icon.size() == 4150 ? (n == 16 ? 78 : 950) : 62; }

// Unchecks every format radio button (the group is exclusive, so that is lifted first).
void ChooseNoFormat(TestApp& app)
{
    app.window->单选框3->group()->setExclusive(false);
    for (QRadioButton* radio : {app.window->单选框1, app.window->单选框2, app.window->单选框3})
        radio->setChecked(false);
}

// A point of the main window's client area, from its fixed layout, named by
// the control under it and where on it: "位图画板2" is its middle.
QPoint PointOn(const QString& place)
{
    static const QHash<QString, QPoint> points{
        {"window", {128, 8}},  // above every control
        {"位图画板1", {63, 78}},
        {"位图画板2", {63, 165}},
        {"位图画板2, top-left pixel", {21, 123}},
        {"分组框2, just above 位图画板2", {21, 122}},
        {"转换", {291, 65}},
    };
    Q_ASSERT(points.contains(place));
    return points.value(place);
}

// What a file manager offers for a drag of files.
constexpr Qt::DropActions kFileManagerActions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;

// A drag as a file manager makes it: a text/uri-list of URLs (file: URLs for
// files), percent-encoded, one a line, each ended by CR LF.
std::unique_ptr<QMimeData> UriDrag(const QList<QUrl>& urls)
{
    QByteArray list;
    for (const QUrl& url : urls)
        list += url.toEncoded() + "\r\n";
    auto data = std::make_unique<QMimeData>();
    data->setData(QStringLiteral("text/uri-list"), list);
    return data;
}

std::unique_ptr<QMimeData> FileDrag(const QStringList& paths)
{
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    return UriDrag(urls);
}

struct DragAnswer {
    bool canDrop = false;                        // the cursor shows that the drag can be dropped
    Qt::DropAction dropped = Qt::IgnoreAction;  // the drop's answer
    qsizetype boxesInDrop = 0;                  // message boxes shown before the drop returned
};

// Drags `data` over the main window to `at` and drops it there, as the window
// system delivers a drag: enter, a move, then the drop, each to the window,
// which hands it on to the control under the pointer. The drop is sent even
// when the move was refused, which a window system would not do, to show that
// it is refused too. Then the handler runs, as it does once the drop is over;
// the answer counts the message boxes shown before that.
DragAnswer DragAndDrop(TestApp& app, const QMimeData& data, QPoint at, Qt::DropActions offered = kFileManagerActions)
{
    QWindow* window = app.window->windowHandle();
    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    // Qt's platform layer gives each move the enter's answer before sending it.
    QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    move.setAccepted(enter.isAccepted());
    move.setDropAction(enter.isAccepted() ? enter.dropAction() : Qt::IgnoreAction);
    QApplication::sendEvent(window, &move);
    QDropEvent drop(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    const qsizetype boxesInDrop = app.dialogs.boxes.size();
    QCoreApplication::sendPostedEvents();
    return {move.isAccepted() && move.dropAction() != Qt::IgnoreAction,
            drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction, boxesInDrop};
}
}  // namespace

class TestConvert : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    QString red, blue, gradient, logo;

    // The file of a picture named in a table.
    QString Named(const QString& name) const
    {
        if (name == "red")
            return red;
        if (name == "blue")
            return blue;
        if (name == "logo")
            return logo;
        if (name == "gone")
            return dir.filePath("gone.png");
        return gradient;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        red = WriteTemp(dir, "red.png", Encode(Solid({40, 30}, QColor(200, 10, 20)), "PNG"));
        blue = WriteTemp(dir, "blue.png", Encode(Solid({64, 64}, QColor(5, 30, 220)), "PNG"));
        gradient = WriteTemp(dir, "gradient.png", Encode(Gradient({300, 200}), "PNG"));
        // A name a file manager has to percent-encode.
        logo = WriteTemp(dir, "标志 #1%.png", Encode(Solid({20, 20}, QColor(40, 180, 60)), "PNG"));
    }

    // ---- 选择图片 ----

    void selectWithoutFormatOnlyWarns()
    {
        TestApp app;
        app.window->通用对话框1->defaultExtension = "ico";
        app.window->通用对话框1->kind = dialogs::FileKind::Save;
        Click(app.window->选择图片);
        QCOMPARE(app.dialogs.boxes, (QList<ShownBox>{{QStringLiteral("请先设置图标格式!"), 48, kWarn}}));
        QVERIFY(app.dialogs.fileRequests.isEmpty());
        // The dialog is set up all the same.
        QCOMPARE(app.window->通用对话框1->filter, kPictureFilter);
        QCOMPARE(app.window->通用对话框1->kind, dialogs::FileKind::Open);
        QVERIFY(app.window->通用对话框1->defaultExtension.isEmpty());
    }

    void selectSingleLoadsFirstCanvasOnly_data()
    {
        QTest::addColumn<IconSize>("format");
        QTest::newRow("Single16") << IconSize::Single16;
        QTest::newRow("Single32") << IconSize::Single32;
    }
    void selectSingleLoadsFirstCanvasOnly()
    {
        QFETCH(IconSize, format);
        TestApp app;
        const Snapshot converted = ConvertBothFirst(app, gradient, blue);
        app.choose(format);
        Select(app, red);
        QVERIFY(app.dialogs.boxes.isEmpty());
        QCOMPARE(app.dialogs.fileRequests.size(), 1);
        const dialogs::FileRequest& request = app.dialogs.fileRequests[0];
        QCOMPARE(request.kind, dialogs::FileKind::Open);
        QCOMPARE(request.filter, kPictureFilter);
        QVERIFY(request.defaultExtension.isEmpty());
        // Both entries reach the dialog in its own form.
        QCOMPARE(dialogs::ToQtFilter(request.filter),
                 QStringLiteral("图像文件 (*.bmp *.jpg *.jpeg *.jpe *.jfif *.gif *.tif *.tiff *.pcx *.ico *.cur *.png *.webp *.avif *.heic *.heif "
                                "*.jxl *.svg *.svgz);;"
                                "所有文件(*.*) (*)"));
        QCOMPARE(app.window->位图画板1->backgroundPicture(), ReadFile(red));
        QCOMPARE(app.window->位图画板2->backgroundPicture(), ReadFile(blue));
        QCOMPARE(app.window->通用对话框1->fileName, red);
        Snapshot after(app);
        QVERIFY(after.picture1 != converted.picture1);
        after.picture1 = converted.picture1;
        QVERIFY(after == converted);
    }

    void selectBothAsksTwice()
    {
        TestApp app;
        const Snapshot converted = ConvertBothFirst(app, gradient, gradient);
        app.dialogs.fileAnswers = {red, blue};
        Click(app.window->选择图片);
        QCOMPARE(app.dialogs.texts(), (QStringList{QStringLiteral("即将打开欲转换为16x16格式的图像文件。"),
                                                   QStringLiteral("即将打开欲转换为32x32格式的图像文件。")}));
        for (const ShownBox& box : app.dialogs.boxes) {
            QCOMPARE(box.flags, 64);
            QCOMPARE(box.title, QStringLiteral("打开文件"));
        }
        QCOMPARE(app.dialogs.fileRequests.size(), 2);
        QCOMPARE(app.dialogs.fileRequests[1].fileName, red);  // the second dialog starts at the first choice
        QCOMPARE(app.window->位图画板1->backgroundPicture(), ReadFile(red));
        QCOMPARE(app.window->位图画板2->backgroundPicture(), ReadFile(blue));
        // The conversion's results stay as they were.
        Snapshot after(app);
        after.picture1 = converted.picture1;
        after.picture2 = converted.picture2;
        QVERIFY(after == converted);
    }

    void selectBothCancelledFirstStillAsksSecond()
    {
        TestApp app;
        app.choose(IconSize::Both);
        app.window->位图画板1->setBackgroundPicture(ReadFile(gradient));
        app.dialogs.fileAnswers = {std::nullopt, blue};
        Click(app.window->选择图片);
        QCOMPARE(app.dialogs.boxes.size(), 2);
        QCOMPARE(app.dialogs.fileRequests.size(), 2);
        QCOMPARE(app.window->位图画板1->backgroundPicture(), ReadFile(gradient));
        QCOMPARE(app.window->位图画板2->backgroundPicture(), ReadFile(blue));
    }

    void previewIsFittedAndCentred_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("covered");
        QTest::newRow("wide") << QSize(200, 100) << QRect(0, 21, 84, 42);
        QTest::newRow("tall") << QSize(50, 100) << QRect(21, 0, 42, 84);
        QTest::newRow("small") << QSize(10, 10) << QRect(0, 0, 84, 84);
    }
    void previewIsFittedAndCentred()
    {
        QFETCH(QSize, size);
        QFETCH(QRect, covered);
        TestApp app;
        app.choose(IconSize::Single16);
        Select(app, WriteTemp(dir, "preview.png", Encode(Solid(size, Qt::red), "PNG")));
        const QImage shown = app.window->位图画板1->image();
        for (int y = 0; y < 84; ++y)
            for (int x = 0; x < 84; ++x)
                QCOMPARE(shown.pixel(x, y) == qRgb(255, 0, 0), covered.contains(x, y));
    }

    // ---- pictures dropped on the window ----

    // A dropped picture is taken as if chosen with 选择图片, without its
    // dialog and opening boxes; nothing else changes.
    void dropTakesPicturesAsChosen_data()
    {
        QTest::addColumn<std::optional<IconSize>>("format");
        QTest::addColumn<QStringList>("files");     // dropped, in the drop's order
        QTest::addColumn<QString>("place");         // where, see PointOn
        QTest::addColumn<QStringList>("pictures");  // what 位图画板1 and 位图画板2 then hold
        QTest::addColumn<QString>("warning");       // the start of the one warning, or none
        using Names = QStringList;
        const std::optional<IconSize> none, single16 = IconSize::Single16, single32 = IconSize::Single32,
                                            both = IconSize::Both;
        const QString onePicture = QStringLiteral("请只拖入一个图像文件！");
        const QString noFormat = QStringLiteral("请先设置图标格式!");
        const QString unreadable =
            QStringLiteral("图像文件“%1”无法读取：").arg(QDir::toNativeSeparators(Named("gone")));
        const Names earlier{"gradient", "gradient"};
        const Names red1{"red", "gradient"}, blue1{"blue", "gradient"}, logo1{"logo", "gradient"};
        QTest::newRow("单16, one file") << single16 << Names{"logo"} << "window" << logo1 << "";
        QTest::newRow("单16, one file on 位图画板2") << single16 << Names{"red"} << "位图画板2" << red1 << "";
        QTest::newRow("单32, one file on 位图画板1") << single32 << Names{"red"} << "位图画板1" << red1 << "";
        QTest::newRow("单32, one file on 转换") << single32 << Names{"blue"} << "转换" << blue1 << "";
        QTest::newRow("单16, two files") << single16 << Names{"red", "blue"} << "位图画板1" << earlier << onePicture;
        QTest::newRow("单32, two files on 位图画板2")
            << single32 << Names{"red", "blue"} << "位图画板2" << earlier << onePicture;
        QTest::newRow("单16, an unreadable file") << single16 << Names{"gone"} << "位图画板1" << earlier << unreadable;
        QTest::newRow("both, one file") << both << Names{"red"} << "window" << red1 << "";
        QTest::newRow("both, one file on 位图画板1") << both << Names{"red"} << "位图画板1" << red1 << "";
        QTest::newRow("both, one file on 转换") << both << Names{"blue"} << "转换" << blue1 << "";
        QTest::newRow("both, one file on 位图画板2")
            << both << Names{"red"} << "位图画板2" << Names{"gradient", "red"} << "";
        QTest::newRow("both, one file on 位图画板2's corner")
            << both << Names{"logo"} << "位图画板2, top-left pixel" << Names{"gradient", "logo"} << "";
        QTest::newRow("both, one file just above 位图画板2")
            << both << Names{"logo"} << "分组框2, just above 位图画板2" << logo1 << "";
        QTest::newRow("both, two files") << both << Names{"red", "blue"} << "window" << Names{"red", "blue"} << "";
        QTest::newRow("both, two files on 位图画板2")
            << both << Names{"blue", "red"} << "位图画板2" << Names{"blue", "red"} << "";
        QTest::newRow("both, an unreadable file and a picture")
            << both << Names{"gone", "blue"} << "window" << Names{"gradient", "blue"} << unreadable;
        QTest::newRow("both, three files") << both << Names{"red", "blue", "logo"} << "window" << earlier
                                           << QStringLiteral("请只拖入一个或两个图像文件！");
        QTest::newRow("no format, one file") << none << Names{"red"} << "位图画板1" << earlier << noFormat;
        QTest::newRow("no format, two files") << none << Names{"red", "blue"} << "window" << earlier << noFormat;
    }
    void dropTakesPicturesAsChosen()
    {
        QFETCH(std::optional<IconSize>, format);
        QFETCH(QStringList, files);
        QFETCH(QString, place);
        QFETCH(QStringList, pictures);
        QFETCH(QString, warning);
        TestApp app;
        const Snapshot converted = ConvertBothFirst(app, gradient, gradient);
        const QString dialogName = app.window->通用对话框1->fileName;
        if (format)
            app.choose(*format);
        else
            ChooseNoFormat(app);
        const QPoint at = PointOn(place);
        const QWidget* control = app.window->childAt(at);
        QCOMPARE(control ? control->objectName() : QStringLiteral("window"), place.section(',', 0, 0));

        QStringList paths;
        for (const QString& name : files)
            paths << Named(name);
        const DragAnswer answer = DragAndDrop(app, *FileDrag(paths), at);
        QVERIFY(answer.canDrop);
        QCOMPARE(answer.dropped, Qt::CopyAction);  // never a move: the file manager keeps its file
        // A warning waits until the drop has returned to the dragging
        // program: a modal box inside the drop would hold that program too.
        QCOMPARE(answer.boxesInDrop, 0);
        if (warning.isEmpty()) {
            QVERIFY(app.dialogs.boxes.isEmpty());
        } else {
            QCOMPARE(app.dialogs.boxes.size(), 1);
            QVERIFY2(app.dialogs.boxes[0].text.startsWith(warning), qPrintable(app.dialogs.boxes[0].text));
            QCOMPARE(app.dialogs.boxes[0].flags, 48);
            QCOMPARE(app.dialogs.boxes[0].title, kWarn);
        }
        QVERIFY(app.dialogs.fileRequests.isEmpty());
        QCOMPARE(app.window->通用对话框1->fileName, dialogName);
        QCOMPARE(app.window->位图画板1->backgroundPicture(), ReadFile(Named(pictures[0])));
        QCOMPARE(app.window->位图画板2->backgroundPicture(), ReadFile(Named(pictures[1])));
        Snapshot after(app);
        after.picture1 = converted.picture1;
        after.picture2 = converted.picture2;
        QVERIFY(after == converted);
    }

    // Only local files are taken: anything else is refused as the drag
    // enters, so the cursor shows that it cannot be dropped, and its drop does
    // nothing, without a word.
    void dropRefusesAllButFiles_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"text", "remote URL", "folder", "a file and a folder", "a file and a remote URL",
                                 "picture data, not a file", "a file offered for moving only"})
            QTest::newRow(kind) << QString::fromUtf8(kind);
    }
    void dropRefusesAllButFiles()
    {
        QFETCH(QString, kind);
        const QUrl remote(QStringLiteral("https://example.com/logo.png"));
        const QUrl folder = QUrl::fromLocalFile(dir.path());
        Qt::DropActions offered = kFileManagerActions;
        std::unique_ptr<QMimeData> data;
        if (kind == "text") {
            data = std::make_unique<QMimeData>();
            data->setText(red);
        } else if (kind == "remote URL") {
            data = UriDrag({remote});
        } else if (kind == "folder") {
            data = UriDrag({folder});
        } else if (kind == "a file and a folder") {
            data = UriDrag({QUrl::fromLocalFile(red), folder});
        } else if (kind == "a file and a remote URL") {
            data = UriDrag({QUrl::fromLocalFile(red), remote});
        } else if (kind == "picture data, not a file") {
            data = std::make_unique<QMimeData>();
            data->setImageData(Solid({8, 8}, Qt::red));
        } else {
            data = FileDrag({red});
            offered = Qt::MoveAction;
        }
        TestApp app;
        const Snapshot converted = ConvertBothFirst(app, gradient, gradient);
        for (const char* place : {"位图画板1", "位图画板2", "window"}) {
            const DragAnswer answer = DragAndDrop(app, *data, PointOn(place), offered);
            QVERIFY(!answer.canDrop);
            QCOMPARE(answer.dropped, Qt::IgnoreAction);
        }
        QVERIFY(app.dialogs.boxes.isEmpty());
        QVERIFY(Snapshot(app) == converted);
    }

    // The open editor blocks the main window: a drop does not reach it.
    void dropRefusedWhileEditorIsOpen()
    {
        TestApp app;
        const Snapshot converted = ConvertBothFirst(app, gradient, gradient);
        const std::unique_ptr<QMimeData> data = FileDrag({red});
        std::optional<DragAnswer> whileOpen;
        QTimer timer;  // a local timer: it cannot fire into a later test
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, [&] {
            QWidget* editor = QApplication::activeModalWidget();
            if (!editor)
                return;
            whileOpen = DragAndDrop(app, *data, PointOn("位图画板1"));
            editor->close();
        });
        timer.start(0);
        Click(app.window->编辑);
        QVERIFY(whileOpen);
        QVERIFY(!whileOpen->canDrop);
        QCOMPARE(whileOpen->dropped, Qt::IgnoreAction);
        QVERIFY(app.dialogs.boxes.isEmpty());
        QVERIFY(Snapshot(app) == converted);
        // Closed, the window takes the same drop.
        QCOMPARE(DragAndDrop(app, *data, PointOn("位图画板1")).dropped, Qt::CopyAction);
        QCOMPARE(app.window->位图画板1->backgroundPicture(), ReadFile(red));
    }

    // ---- 转换 ----

    void convertWithoutPictureWarns()
    {
        TestApp app;
        app.choose(IconSize::Single16);
        const Snapshot before(app);
        Click(app.window->转换);
        QCOMPARE(app.dialogs.boxes, (QList<ShownBox>{{kNoPicture, 48, kWarn}}));
        QVERIFY(Snapshot(app) == before);
    }

    void convertWithoutFormatHidesResults()
    {
        TestApp app;
        ConvertBoth(app, red, blue);
        const ByteBuffer icon = app.state.OutputIcon;
        // No radio checked: the group is exclusive, so lift that for a moment.
        app.window->单选框3->group()->setExclusive(false);
        app.window->单选框3->setChecked(false);
        Click(app.window->转换);
        QCOMPARE(app.dialogs.boxes.size(), 2);  // the two opening boxes only
        QVERIFY(!Visible(app, app.window->图标画板1) && !Visible(app, app.window->图标画板2));
        QVERIFY(!Visible(app, app.window->标签1) && !Visible(app, app.window->标签2));
        QCOMPARE(app.state.OutputIcon, icon);
    }

    void convertBuildsIconByFormat_data()
    {
        QTest::addColumn<IconSize>("format");
        QTest::addColumn<int>("size");
        QTest::newRow("Single16") << IconSize::Single16 << 894;
        QTest::newRow("Single32") << IconSize::Single32 << 3262;
        QTest::newRow("Both") << IconSize::Both << 4150;
    }
    void convertBuildsIconByFormat()
    {
        QFETCH(IconSize, format);
        QFETCH(int, size);
        TestApp app;
        const ByteBuffer earlier16(768, 7), earlier32(3072, 9);
        app.state.Pixels16 = earlier16;
        app.state.Pixels32 = earlier32;
        app.choose(format);
        app.dialogs.fileAnswers = {red, blue};
        Click(app.window->选择图片);
        Click(app.window->转换);
        QVERIFY(app.dialogs.boxes.size() == (format == IconSize::Both ? 2 : 0));

        const ByteBuffer& icon = app.state.OutputIcon;
        QCOMPARE(int(icon.size()), size);
        const bool has16 = format != IconSize::Single32, has32 = format != IconSize::Single16;
        QCOMPARE(app.state.Pixels16 == earlier16, !has16);
        QCOMPARE(app.state.Pixels32 == earlier32, !has32);
        for (int n : {16, 32}) {
            if ((n == 16 && !has16) || (n == 32 && !has32))
                continue;
            const ByteBuffer& pixels = n == 16 ? app.state.Pixels16 : app.state.Pixels32;
            QCOMPARE(int(pixels.size()), 3 * n * n);
            const int at = PixelOffsetOf(n, icon);
            QVERIFY(std::equal(pixels.begin(), pixels.end(), icon.begin() + at));
            // The mask follows the pixels and stays zero: the icon is opaque.
            QVERIFY(std::all_of(icon.begin() + at + 3 * n * n, icon.begin() + at + 3 * n * n + 4 * n,
                                [](auto b) { return b == 0; }));
            // A uniform picture gives identical blue-green-red triples. In Both
            // the 32x32 image comes from the second picture (blue), else the first (red).
            const bool fromSecond = n == 32 && format == IconSize::Both;
            const ByteBuffer triple = fromSecond ? ByteBuffer{220, 30, 5} : ByteBuffer{20, 10, 200};
            for (std::size_t i = 0; i < pixels.size(); i += 3)
                QCOMPARE(ByteBuffer(pixels.begin() + std::ptrdiff_t(i), pixels.begin() + std::ptrdiff_t(i) + 3), triple);
        }
        QCOMPARE(Visible(app, app.window->图标画板1), has16);
        QCOMPARE(Visible(app, app.window->标签1), has16);
        QCOMPARE(Visible(app, app.window->图标画板2), has32);
        QCOMPARE(Visible(app, app.window->标签2), has32);
        // The user sees every pixel of each result: no preview covers another
        // (in Both the 16x16 result is red, the 32x32 one blue).
        const QImage shown = app.window->分组框3->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (Canvas* preview : {app.window->图标画板1, app.window->图标画板2})
            if (Visible(app, preview))
                QCOMPARE(shown.copy(preview->geometry()), preview->image().convertToFormat(QImage::Format_RGB32));
    }

    void convertHidesThenShowsInOrder()
    {
        TestApp app;
        ConvertBoth(app, red, blue);
        VisibilityLog log;
        for (QWidget* w : {(QWidget*)app.window->图标画板1, (QWidget*)app.window->图标画板2,
                           (QWidget*)app.window->标签1, (QWidget*)app.window->标签2})
            log.watch(w);
        Click(app.window->转换);
        QCOMPARE(log.events, (QStringList{"hide 图标画板1", "hide 图标画板2", "hide 标签1", "hide 标签2",
                                          "show 图标画板1", "show 标签1", "show 图标画板2", "show 标签2"}));
        log.events.clear();
        app.choose(IconSize::Single32);
        Click(app.window->转换);
        QCOMPARE(log.events, (QStringList{"hide 图标画板1", "hide 图标画板2", "hide 标签1", "hide 标签2",
                                          "show 图标画板2", "show 标签2"}));
    }

    void convertIsRepeatable()
    {
        TestApp app;
        ConvertBoth(app, gradient, gradient);
        const ByteBuffer first = app.state.OutputIcon;
        Click(app.window->转换);
        QCOMPARE(app.state.OutputIcon, first);
        // The capture is exactly a 24-bit BMP of the canvas.
        QCOMPARE(app.window->图标画板2->capture().size(), 54 + 3072);
    }

    void single32DrawsFirstPicture()
    {
        TestApp app;
        app.choose(IconSize::Both);
        app.dialogs.fileAnswers = {red, blue};
        Click(app.window->选择图片);
        app.choose(IconSize::Single32);
        Click(app.window->转换);
        QCOMPARE(app.state.Pixels32[2], 200);  // red, not blue
        QCOMPARE(app.state.Pixels32[0], 20);
    }

    void convertsEveryWrittenFormat_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<int>("tolerance");
        QTest::newRow("png") << QByteArray("PNG") << 0;
        QTest::newRow("bmp") << QByteArray("BMP") << 0;
        QTest::newRow("jpeg") << QByteArray("JPG") << 4;
        QTest::newRow("tiff") << QByteArray("TIFF") << 0;
        QTest::newRow("ico") << QByteArray("ICO") << 0;
    }
    void convertsEveryWrittenFormat()
    {
        QFETCH(QByteArray, format);
        QFETCH(int, tolerance);
        const QByteArray bytes = Encode(Solid({48, 48}, QColor(30, 160, 90)), format.constData());
        if (bytes.isEmpty())
            QSKIP("Qt cannot write this format here");
        TestApp app;
        app.choose(IconSize::Single32);
        Select(app, WriteTemp(dir, "any." + QString::fromLatin1(format).toLower(), bytes));
        Click(app.window->转换);
        QCOMPARE(int(app.state.OutputIcon.size()), 3262);
        const ByteBuffer& p = app.state.Pixels32;
        QVERIFY(std::abs(p[1000 * 3] - 90) <= tolerance);
        QVERIFY(std::abs(p[1000 * 3 + 1] - 160) <= tolerance);
        QVERIFY(std::abs(p[1000 * 3 + 2] - 30) <= tolerance);
    }

    // A logo on a transparent background, converted after a solid picture and
    // over a committed edit: its transparency becomes the icon's mask, exactly
    // where a cell is less than half covered, and nothing earlier shows through.
    void transparentPicturesMakeTransparentCells_data() { convertBuildsIconByFormat_data(); }
    void transparentPicturesMakeTransparentCells()
    {
        QFETCH(IconSize, format);
        QFETCH(int, size);
        // Hard-edged rings of 64 x 64: every cell's coverage is a count of opaque pixels.
        const QColor first(30, 140, 220), second(220, 90, 20);
        const QImage ring1 = Ring(first), ring2 = Ring(second);
        TestApp app;
        app.choose(format);
        app.dialogs.fileAnswers = {red, red};
        Click(app.window->选择图片);
        Click(app.window->转换);
        // What an editor commit leaves: an icon as the preview's background picture.
        app.window->图标画板1->setBackgroundPicture(Bytes(MakeSingleIcon(16, ByteBuffer(768, 0x55))));
        app.window->图标画板2->setBackgroundPicture(Bytes(MakeSingleIcon(32, ByteBuffer(3072, 0x55))));
        app.dialogs.fileAnswers = {WriteTemp(dir, "ring1.png", Encode(ring1, "PNG")),
                                   WriteTemp(dir, "ring2.png", Encode(ring2, "PNG"))};
        Click(app.window->选择图片);
        Click(app.window->转换);

        const ByteBuffer icon = app.state.OutputIcon;
        QCOMPARE(int(icon.size()), size);
        const QColor face = app.window->palette().color(QPalette::Window);
        for (int n : {16, 32}) {
            if ((n == 16 && format == IconSize::Single32) || (n == 32 && format == IconSize::Single16))
                continue;
            const bool second32 = n == 32 && format == IconSize::Both;
            const QImage& ring = second32 ? ring2 : ring1;
            const QColor colour = second32 ? second : first;
            const ByteBuffer single = SingleIconFrom(icon, n);
            const ByteBuffer& pixels = n == 16 ? app.state.Pixels16 : app.state.Pixels32;
            const QImage preview = (n == 16 ? app.window->图标画板1 : app.window->图标画板2)->image();
            const int block = 64 / n;
            int transparentCells = 0;
            for (int y = 0; y < n; ++y) {
                for (int x = 0; x < n; ++x) {
                    int covered = 0;
                    for (int v = 0; v < block; ++v)
                        for (int u = 0; u < block; ++u)
                            covered += qAlpha(ring.pixel(x * block + u, y * block + v)) == 255;
                    const bool transparent = 2 * covered < block * block;
                    transparentCells += transparent;
                    const std::size_t o = *PixelOffset(n, x, y);
                    QCOMPARE(MaskBitIsSet(single, n, x, y), std::optional<bool>(transparent));
                    QCOMPARE(StoredColour(single, n, x, y), transparent ? QColor(0, 0, 0) : colour);
                    QVERIFY(std::equal(single.begin() + std::ptrdiff_t(o), single.begin() + std::ptrdiff_t(o) + 3,
                                       pixels.begin() + std::ptrdiff_t(o - 62)));
                    QCOMPARE(QColor(preview.pixel(x, y)), transparent ? face : colour);
                }
            }
            QVERIFY(transparentCells > n && transparentCells < n * n - n);
        }

        // Another reader sees the same cells transparent in the saved file.
        const QString path = dir.filePath("ring.ico");
        app.dialogs.fileAnswers = {path};
        Click(app.window->保存);
        QCOMPARE(ReadFile(path), Bytes(icon));
        for (int n : {16, 32}) {
            if ((n == 16 && format == IconSize::Single32) || (n == 32 && format == IconSize::Single16))
                continue;
            const int index = format == IconSize::Both && n == 32 ? 1 : 0;
            const QByteArray alpha = AlphaByImageMagick(path, index);
            QCOMPARE(alpha.size(), n * n);
            const ByteBuffer single = SingleIconFrom(icon, n);
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x)
                    QCOMPARE(quint8(alpha[y * n + x]), *MaskBitIsSet(single, n, x, y) ? 0 : 255);
        }
    }

    // Every way a picture file carries transparency reaches the mask. The
    // fixtures are red, lime and blue quadrants with a clear bottom-right one.
    void everyKindOfTransparencyCounts_data()
    {
        QTest::addColumn<QString>("file");
        for (const char* name : {"png_rgba.png", "png_rgba16.png", "gif_transparent.gif", "tiff_alpha.tif",
                                 "bmp_32bit_alpha.bmp", "ico_32bit.ico", "cur_32bit.cur"})
            QTest::newRow(name) << TestData(QStringLiteral("valid/") + QLatin1String(name));
        QTest::newRow("png palette with tRNS") << QStringLiteral("trns");
        QTest::newRow("ico 24-bit with AND mask") << QStringLiteral("mask");
    }
    void everyKindOfTransparencyCounts()
    {
        QFETCH(QString, file);
        if (file == QStringLiteral("trns") || file == QStringLiteral("mask")) {
            QImage quadrants(32, 24, QImage::Format_ARGB32);
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 32; ++x)
                    quadrants.setPixel(x, y, y < 12 ? (x < 16 ? qRgb(255, 0, 0) : qRgb(0, 255, 0))
                                                    : (x < 16 ? qRgb(0, 0, 255) : qRgba(0, 0, 0, 0)));
            QByteArray bytes;
            if (file == QStringLiteral("trns")) {
                bytes = Encode(quadrants.convertToFormat(QImage::Format_Indexed8), "PNG");
            } else {  // a 32 x 32 icon of our own form: the clear quadrant only in its mask
                ByteBuffer icon = MakeSingleIcon(32, ByteBuffer(3072, 0));
                for (int y = 0; y < 32; ++y)
                    for (int x = 0; x < 32; ++x) {
                        const QRgb p = quadrants.scaled(32, 32).pixel(x, y);
                        SetPixelBytes(icon, 32, x, y, {std::uint8_t(qBlue(p)), std::uint8_t(qGreen(p)), std::uint8_t(qRed(p))});
                        SetMaskBit(icon, 32, x, y, qAlpha(p) == 0);
                    }
                bytes = Bytes(icon);
            }
            file = WriteTemp(dir, file, bytes);
        }
        TestApp app;
        app.choose(IconSize::Single16);
        Select(app, blue);
        Click(app.window->转换);
        Select(app, file);
        Click(app.window->转换);
        const ByteBuffer& icon = app.state.OutputIcon;
        QCOMPARE(icon.size(), std::size_t(894));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                QCOMPARE(MaskBitIsSet(icon, 16, x, y), std::optional<bool>(x >= 8 && y >= 8));
        QCOMPARE(StoredColour(icon, 16, 0, 0), QColor(255, 0, 0));
    }

    // At the edge of a logo: a cell less than half covered is transparent, any
    // other is opaque in the colour of its covered part, neither darkened nor
    // mixed with what the canvas showed before.
    void partlyCoveredCells_data()
    {
        QTest::addColumn<QList<int>>("alphas");  // of the four pixels of each 2 x 2 block
        QTest::addColumn<bool>("transparent");
        QTest::newRow("empty") << QList<int>{0, 0, 0, 0} << true;
        QTest::newRow("a quarter") << QList<int>{255, 0, 0, 0} << true;
        QTest::newRow("just under half") << QList<int>{255, 254, 0, 0} << true;
        QTest::newRow("half") << QList<int>{255, 255, 0, 0} << false;
        QTest::newRow("soft edge, half alpha") << QList<int>{128, 128, 128, 128} << false;
        QTest::newRow("full") << QList<int>{255, 255, 255, 255} << false;
    }
    void partlyCoveredCells()
    {
        QFETCH(QList<int>, alphas);
        QFETCH(bool, transparent);
        QImage picture(32, 32, QImage::Format_ARGB32);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                picture.setPixel(x, y, qRgba(255, 0, 255, alphas[(y % 2) * 2 + x % 2]));
        TestApp app;
        app.choose(IconSize::Single16);
        Select(app, gradient);
        Click(app.window->转换);
        Select(app, WriteTemp(dir, "edge.png", Encode(picture, "PNG")));
        Click(app.window->转换);
        const ByteBuffer& icon = app.state.OutputIcon;
        const QColor expected = transparent ? QColor(0, 0, 0) : QColor(255, 0, 255);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                QCOMPARE(StoredColour(icon, 16, x, y), expected);
                QCOMPARE(MaskBitIsSet(icon, 16, x, y), std::optional<bool>(transparent));
            }
        }
    }

    // A large picture is decoded reduced, and the cells still come from its
    // exact coverage: in every 12 x 12 block the left (or top) half is
    // opaque, so every cell is covered exactly one half and is opaque; a
    // pixel less in each block and every cell is transparent.
    void halfCoveredCellsOfLargePictures_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("byColumns");
        QTest::addColumn<int>("opaque");  // pixels of each block opaque, in column (or row) order
        QTest::addColumn<bool>("transparent");
        QTest::newRow("1152x768, left half") << QSize(1152, 768) << true << 72 << false;
        QTest::newRow("1152x768, top half") << QSize(1152, 768) << false << 72 << false;
        QTest::newRow("1152x768, a pixel short") << QSize(1152, 768) << true << 71 << true;
        QTest::newRow("2304x1536, top half") << QSize(2304, 1536) << false << 72 << false;
    }
    void halfCoveredCellsOfLargePictures()
    {
        QFETCH(QSize, size);
        QFETCH(bool, byColumns);
        QFETCH(int, opaque);
        QFETCH(bool, transparent);
        QImage picture(size, QImage::Format_ARGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const int bx = x % 12, by = y % 12;
                const int index = byColumns ? bx * 12 + by : by * 12 + bx;
                picture.setPixel(x, y, index < opaque ? qRgba(200, 30, 60, 255) : qRgba(0, 0, 0, 0));
            }
        const QString path = WriteTemp(dir, "half.png", Encode(picture, "PNG"));
        TestApp app;
        ConvertBoth(app, path, path);
        QVERIFY(!app.window->位图画板1->backgroundDecoded().averages.isEmpty());  // decoded reduced
        const QColor expected = transparent ? QColor(0, 0, 0) : QColor(200, 30, 60);
        for (int n : {16, 32}) {
            const ByteBuffer single = SingleIconFrom(app.state.OutputIcon, n);
            for (int y = 0; y < n; ++y) {
                for (int x = 0; x < n; ++x) {
                    QCOMPARE(StoredColour(single, n, x, y), expected);
                    QCOMPARE(MaskBitIsSet(single, n, x, y), std::optional<bool>(transparent));
                }
            }
        }
    }

    // An opaque picture converts to exactly its area-averaged colours, mask clear.
    void opaquePictureGivesItsColours()
    {
        TestApp app;
        ConvertBoth(app, gradient, gradient);
        const ByteBuffer& icon = app.state.OutputIcon;
        const QImage source = Gradient({300, 200});
        for (int n : {16, 32}) {
            const QImage scaled = ScalePicture(source, n, n);
            const ByteBuffer single = SingleIconFrom(icon, n);
            for (int y = 0; y < n; ++y) {
                for (int x = 0; x < n; ++x) {
                    QCOMPARE(StoredColour(single, n, x, y), QColor(scaled.pixel(x, y)));
                    QCOMPARE(MaskBitIsSet(single, n, x, y), std::optional<bool>(false));
                }
            }
        }
    }

    // Mended: a file that is not a picture, an empty one too, is refused
    // before anything changes.
    void convertRefusesUndecodablePicture_data()
    {
        QTest::addColumn<IconSize>("format");
        QTest::addColumn<int>("broken");  // which canvas gets the broken picture
        QTest::addColumn<QByteArray>("content");
        const QByteArray junk("this is not a picture at all"), empty;
        QTest::newRow("Single16") << IconSize::Single16 << 1 << junk;
        QTest::newRow("Single32") << IconSize::Single32 << 1 << junk;
        QTest::newRow("Both, first") << IconSize::Both << 1 << junk;
        QTest::newRow("Both, second") << IconSize::Both << 2 << junk;
        QTest::newRow("Single16, empty file") << IconSize::Single16 << 1 << empty;
        QTest::newRow("Both, first empty") << IconSize::Both << 1 << empty;
        QTest::newRow("Both, second empty") << IconSize::Both << 2 << empty;
    }
    void convertRefusesUndecodablePicture()
    {
        QFETCH(IconSize, format);
        QFETCH(int, broken);
        QFETCH(QByteArray, content);
        TestApp app;
        ConvertBoth(app, red, blue);
        const QString path = WriteTemp(dir, "broken.png", content);
        app.choose(format);
        if (format != IconSize::Both)
            app.dialogs.fileAnswers = {path};
        else if (broken == 1)
            app.dialogs.fileAnswers = {path, std::nullopt};
        else
            app.dialogs.fileAnswers = {std::nullopt, path};
        Click(app.window->选择图片);
        // The file replaced the earlier picture, as any chosen file does.
        QCOMPARE((broken == 1 ? app.window->位图画板1 : app.window->位图画板2)->backgroundPicture(), content);
        const Snapshot before(app);
        app.dialogs.boxes.clear();
        Click(app.window->转换);
        QCOMPARE(app.dialogs.boxes, (QList<ShownBox>{{kUnrecognised, 48, kWarn}}));
        QVERIFY(Snapshot(app) == before);
    }

    // Mended: Both without a second picture no longer takes stale canvas content.
    void convertBothNeedsSecondPicture()
    {
        TestApp app;
        app.choose(IconSize::Both);
        app.dialogs.fileAnswers = {red, std::nullopt};
        Click(app.window->选择图片);
        app.dialogs.boxes.clear();
        const Snapshot before(app);
        Click(app.window->转换);
        QCOMPARE(app.dialogs.boxes, (QList<ShownBox>{{kNoPicture, 48, kWarn}}));
        QVERIFY(Snapshot(app) == before);
        QVERIFY(app.state.OutputIcon.empty());
    }

    // ---- 保存 and 清除 ----

    void saveWithoutIconWarns()
    {
        TestApp app;
        app.window->通用对话框1->filter = "marker";
        Click(app.window->保存);
        QCOMPARE(app.dialogs.boxes, (QList<ShownBox>{{QStringLiteral("输出图标为空，不能被保存！"), 48, kWarn}}));
        QVERIFY(app.dialogs.fileRequests.isEmpty());
        QCOMPARE(app.window->通用对话框1->filter, QStringLiteral("marker"));
    }

    void saveWritesIconAndResets_data() { convertBuildsIconByFormat_data(); }
    void saveWritesIconAndResets()
    {
        QFETCH(IconSize, format);
        QFETCH(int, size);
        TestApp app;
        // Both icon canvases hold a drawn icon before the save, whatever the format.
        ConvertBoth(app, gradient, blue);
        app.choose(format);
        Click(app.window->转换);
        const ByteBuffer icon = app.state.OutputIcon;
        const QRgb face = app.window->palette().color(QPalette::Window).rgb();
        auto cleared = [face](const Canvas* canvas) {
            const QImage image = canvas->image();
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixel(x, y) != face)
                        return false;
            return true;
        };
        QVERIFY(!cleared(app.window->图标画板1) && !cleared(app.window->图标画板2));
        app.state.Grid16 = ColourGrid(16, std::vector<Colour>(16, 5));
        const bool shown1 = Visible(app, app.window->图标画板1), shown2 = Visible(app, app.window->图标画板2);
        app.dialogs.boxes.clear();

        const QString target = dir.filePath("saved");  // no extension typed
        app.dialogs.fileAnswers = {target};
        Click(app.window->保存);
        QVERIFY(app.dialogs.boxes.isEmpty());
        const dialogs::FileRequest& request = app.dialogs.fileRequests.last();
        QCOMPARE(request.kind, dialogs::FileKind::Save);
        // The classic icon first and chosen; the full set second.
        QCOMPARE(request.filter, QStringLiteral("图标文件|*.ico|完整图标（16–256，含半透明）|*.ico"));
        QCOMPARE(request.filterIndex, 0);
        QVERIFY(request.fileName.isEmpty());
        QCOMPARE(request.defaultExtension, QStringLiteral("ico"));

        QCOMPARE(app.window->通用对话框1->fileName, target + ".ico");
        const QByteArray written = ReadFile(target + ".ico");
        QCOMPARE(written.size(), size);
        QCOMPARE(written, Bytes(icon));
        QBuffer buffer;
        buffer.setData(written);
        QImageReader reader(&buffer, "ico");
        QCOMPARE(reader.imageCount(), format == IconSize::Both ? 2 : 1);
        QVERIFY(!reader.read().isNull());

        QVERIFY(app.state.OutputIcon.empty() && app.state.Pixels16.empty() && app.state.Pixels32.empty());
        QVERIFY(app.window->位图画板1->backgroundPicture().isEmpty());
        QVERIFY(app.window->位图画板2->backgroundPicture().isEmpty());
        QVERIFY(!Visible(app, app.window->标签1) && !Visible(app, app.window->标签2));
        QCOMPARE(Visible(app, app.window->图标画板1), shown1);
        QCOMPARE(Visible(app, app.window->图标画板2), shown2);
        QVERIFY(cleared(app.window->图标画板1));
        QVERIFY(cleared(app.window->图标画板2));
        QCOMPARE(app.state.Grid16.size(), 16u);
        QVERIFY(app.window->单选框1->isChecked() || app.window->单选框2->isChecked() || app.window->单选框3->isChecked());

        // Saved: nothing left to save until the next conversion.
        Click(app.window->保存);
        QCOMPARE(app.dialogs.texts(), QStringList{QStringLiteral("输出图标为空，不能被保存！")});
    }

    void saveKeepsEditedIconClearDropsIt()
    {
        TestApp app;
        app.choose(IconSize::Single16);
        Select(app, red);
        Click(app.window->转换);
        // As after an editor commit: the edited icon is the canvas's background.
        app.window->图标画板1->setBackgroundPicture(Encode(Solid({16, 16}, QColor(0, 0, 255)), "PNG"));
        app.dialogs.fileAnswers = {dir.filePath("edited.ico")};
        Click(app.window->保存);
        QVERIFY(!app.window->图标画板1->backgroundPicture().isEmpty());
        QCOMPARE(app.window->图标画板1->image().pixel(3, 3), qRgb(0, 0, 255));
        Click(app.window->清除);
        QVERIFY(app.window->图标画板1->backgroundPicture().isEmpty());
        QCOMPARE(app.window->图标画板1->image().pixel(3, 3), app.window->palette().color(QPalette::Window).rgb());
    }

    // Mended: cancelling keeps the icon; a second 保存 offers it again.
    void saveCancelledKeepsEverything()
    {
        TestApp app;
        app.choose(IconSize::Single32);
        Select(app, red);
        Click(app.window->转换);
        const Snapshot before(app);
        Click(app.window->保存);
        QVERIFY(app.dialogs.boxes.isEmpty());
        QVERIFY(Snapshot(app) == before);
        QVERIFY(app.window->通用对话框1->fileName.isEmpty());
        Click(app.window->保存);
        QCOMPARE(app.dialogs.fileRequests.size(), 3);  // open, save, save
        QVERIFY(app.dialogs.boxes.isEmpty());
    }

    // Mended: an empty name keeps the icon.
    void saveWithEmptyNameKeepsEverything()
    {
        TestApp app;
        app.choose(IconSize::Single16);
        Select(app, red);
        Click(app.window->转换);
        const Snapshot before(app);
        app.dialogs.fileAnswers = {QString()};
        Click(app.window->保存);
        QCOMPARE(app.dialogs.boxes, (QList<ShownBox>{{QStringLiteral("文件名称不能为空！"), 48, kWarn}}));
        QVERIFY(Snapshot(app) == before);
    }

    // Mended: a failing write is reported and loses nothing.
    void saveFailingWriteKeepsEverything_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("a folder") << QStringLiteral("folder.ico");
        QTest::newRow("through a regular file") << QStringLiteral("plain.txt/icon.ico");
    }
    void saveFailingWriteKeepsEverything()
    {
        QFETCH(QString, target);
        QTemporaryDir place;
        QVERIFY(QDir(place.path()).mkdir("folder.ico"));
        WriteTemp(place, "plain.txt", "keep me");
        const QString path = place.filePath(target);

        TestApp app;
        ConvertBoth(app, red, blue);
        app.dialogs.boxes.clear();
        const Snapshot before(app);
        app.dialogs.fileAnswers = {path};
        Click(app.window->保存);
        QCOMPARE(app.dialogs.boxes.size(), 1);
        const ShownBox& box = app.dialogs.boxes[0];
        QCOMPARE(box.flags, 48);
        QCOMPARE(box.title, kWarn);
        QVERIFY2(box.text.contains(QDir::toNativeSeparators(path)), qPrintable(box.text));
        QVERIFY2(box.text.section(QStringLiteral("："), 1).trimmed().size() > 0, qPrintable(box.text));
        QVERIFY(Snapshot(app) == before);
        QVERIFY(QFileInfo(place.filePath("folder.ico")).isDir());
        QCOMPARE(ReadFile(place.filePath("plain.txt")), QByteArray("keep me"));
        QCOMPARE(QDir(place.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 2);

        // The user can save elsewhere straight away.
        app.dialogs.fileAnswers = {place.filePath("elsewhere.ico")};
        Click(app.window->保存);
        QCOMPARE(ReadFile(place.filePath("elsewhere.ico")), Bytes(before.output));
    }

    // A long decode left to finish: the progress dialog shows, closes by
    // itself, and the picture is loaded (the dialog's own event loop once
    // deleted the decoding thread under the wait for it, and the window hung).
    void longDecodeShowsProgressThenLoads()
    {
        QTemporaryDir place;
        QImage photo(3000, 2000, QImage::Format_RGB32);
        for (int y = 0; y < photo.height(); ++y)
            std::memset(photo.scanLine(y), y & 0xFF, std::size_t(photo.bytesPerLine()));
        const QByteArray bytes = Encode(photo, "BMP");
        const QString path = WriteTemp(place, "photo.bmp", bytes);

        TestApp app;
        app.choose(IconSize::Single32);
        bool shown = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                shown = shown || (qobject_cast<QProgressDialog*>(w) && w->isVisible());
        });
        watch.start(5);
        SetProgressDelay(0);
        OnDropPictures(*app.window, {path}, false);
        SetProgressDelay(500);
        watch.stop();
        QVERIFY(shown);
        QCOMPARE(app.window->位图画板1->backgroundPicture(), bytes);
        QVERIFY(!app.window->位图画板1->backgroundDecoded().isNull());
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<QProgressDialog*>(w) || !w->isVisible());
    }

    // A picture whose decode runs long shows a progress dialog; its 取消
    // stops the decode, and the earlier picture, the icon and the previews
    // stay exactly as they were.
    void longDecodeCancelledKeepsEverything()
    {
        QTemporaryDir place;
        // 20000 x 20000 pixels of one bit, every row unlike the one before:
        // 50 MB of file, a few seconds of rows.
        QImage mono(20000, 20000, QImage::Format_Mono);
        mono.setColorTable({qRgb(10, 200, 30), qRgb(250, 250, 250)});
        for (int y = 0; y < mono.height(); ++y)
            std::memset(mono.scanLine(y), y & 0xFF, std::size_t(mono.bytesPerLine()));
        const QString path = WriteTemp(place, "huge.bmp", Encode(mono, "BMP"));
        mono = QImage();

        TestApp app;
        ConvertBoth(app, red, blue);
        app.dialogs.boxes.clear();
        const Snapshot before(app);

        QString label, button;
        bool cancelled = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* progress = qobject_cast<QProgressDialog*>(w);
                if (!progress || !progress->isVisible() || cancelled)
                    continue;
                label = progress->labelText();
                if (auto* cancel = progress->findChild<QPushButton*>()) {
                    button = cancel->text();
                    cancelled = true;
                    QTest::mouseClick(cancel, Qt::LeftButton);
                }
            }
        });
        watch.start(20);
        SetProgressDelay(0);
        OnDropPictures(*app.window, {path}, false);
        SetProgressDelay(500);
        watch.stop();

        QVERIFY(cancelled);
        QCOMPARE(button, QStringLiteral("取消"));
        QVERIFY(!label.isEmpty());
        // The decode itself stopped, not only the wait for it.
        QCOMPARE(RunningDecodes(), 0);
        QVERIFY(app.dialogs.boxes.isEmpty());
        QVERIFY(Snapshot(app) == before);
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<QProgressDialog*>(w) || !w->isVisible());
        // The earlier pictures still convert to the same icon.
        Click(app.window->转换);
        QCOMPARE(app.state.OutputIcon, before.output);
    }

    // A full disk, made with a file-size limit in a child process, over an existing icon.
    void saveOnFullDiskKeepsExistingFile()
    {
        QTemporaryDir place;
        const QByteArray old(5000, 'o');
        const QString path = WriteTemp(place, "old.ico", old);

        TestApp app;
        ConvertBoth(app, red, blue);
        app.dialogs.boxes.clear();

        int channel[2];
        QVERIFY(pipe(channel) == 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            close(channel[0]);
            std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
            const rlimit limit{1000, 1000};
            setrlimit(RLIMIT_FSIZE, &limit);
            const Snapshot before(app);
            app.dialogs.fileAnswers = {path};
            OnSave(*app.window);
            QString report;
            if (app.dialogs.boxes.size() != 1)
                report += QString("boxes: %1; ").arg(app.dialogs.boxes.size());
            else if (!app.dialogs.boxes[0].text.contains(path) || app.dialogs.boxes[0].flags != 48)
                report += "box: " + app.dialogs.boxes[0].text + "; ";
            if (!(Snapshot(app) == before))
                report += "window or state changed; ";
            const QByteArray out = report.toUtf8();
            if (write(channel[1], out.constData(), std::size_t(out.size())) < 0)
                _exit(2);
            _exit(report.isEmpty() ? 0 : 1);
        }
        close(channel[1]);
        QByteArray report;
        char chunk[512];
        for (ssize_t got; (got = read(channel[0], chunk, sizeof chunk)) > 0;)
            report.append(chunk, got);
        close(channel[0]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, report.constData());
        QCOMPARE(ReadFile(path), old);
        QCOMPARE(QDir(place.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"old.ico"});
    }

    void clearResetsEverything()
    {
        TestApp app;
        ConvertBoth(app, red, blue);
        app.window->图标画板2->setBackgroundPicture(Encode(Solid({32, 32}, Qt::green), "PNG"));
        app.state.EditIcon16 = ByteBuffer(894, 1);
        app.dialogs.boxes.clear();
        Click(app.window->清除);
        QVERIFY(app.dialogs.boxes.isEmpty());
        QVERIFY(app.state.OutputIcon.empty() && app.state.Pixels16.empty() && app.state.Pixels32.empty());
        QCOMPARE(app.state.EditIcon16.size(), 894u);
        QVERIFY(app.window->位图画板1->backgroundPicture().isEmpty());
        QVERIFY(app.window->位图画板2->backgroundPicture().isEmpty());
        QVERIFY(app.window->图标画板2->backgroundPicture().isEmpty());
        const QRgb face = app.window->palette().color(QPalette::Window).rgb();
        QCOMPARE(app.window->图标画板1->image().pixel(0, 0), face);
        QCOMPARE(app.window->图标画板2->image().pixel(31, 31), face);
        QVERIFY(!Visible(app, app.window->标签1) && !Visible(app, app.window->标签2));
        QVERIFY(Visible(app, app.window->图标画板1) && Visible(app, app.window->图标画板2));
        QVERIFY(app.window->单选框3->isChecked());

        // Twice in a row changes nothing; converting again works at once.
        Click(app.window->清除);
        QVERIFY(app.dialogs.boxes.isEmpty());
        app.dialogs.fileAnswers = {red, blue};
        Click(app.window->选择图片);
        Click(app.window->转换);
        QCOMPARE(app.state.OutputIcon.size(), 4150u);
    }

    // A picture file that cannot be read is reported at once, and the canvas
    // keeps its earlier picture, which still converts to the same icon. In the
    // two-image form a failed first file still goes on to the second.
    void selectUnreadablePictureKeepsEarlier_data()
    {
        QTest::addColumn<IconSize>("format");
        QTest::addColumn<QString>("name");    // the file picked
        QTest::addColumn<QString>("reason");  // what the warning says after "无法读取："
        // /proc/self/mem's first page is never mapped: reading it fails with
        // EIO, for root too (file permissions would not stop root). The
        // system's reason in Chinese, as every message.
        const QString io = QStringLiteral("输入/输出错误");
        // A sparse file: 3 GiB long, no disk space, and never to be read.
        const QString huge = QStringLiteral("文件大于 2 GiB，超出了本软件能处理的大小");
        QTest::newRow("read error") << IconSize::Single16 << "mem.png" << io;
        QTest::newRow("read error, two images") << IconSize::Both << "mem.png" << io;
        QTest::newRow("over 2 GiB") << IconSize::Single32 << "huge.png" << huge;
        QTest::newRow("over 2 GiB, two images") << IconSize::Both << "huge.png" << huge;
    }
    void selectUnreadablePictureKeepsEarlier()
    {
        QFETCH(IconSize, format);
        QFETCH(QString, name);
        QFETCH(QString, reason);
        const QString path = dir.filePath(name);
        if (!QFileInfo(path).isSymLink() && !QFileInfo::exists(path)) {
            if (name == "mem.png") {
                QVERIFY(QFile::link("/proc/self/mem", path));
            } else {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(qint64(3) << 30));
            }
        }
        // Bytes this process has read through the system, all files together.
        const auto bytesRead = [] {
            QFile io("/proc/self/io");
            if (!io.open(QIODevice::ReadOnly))
                return qint64(-1);
            const QByteArray text = io.readAll();
            const qsizetype at = text.indexOf("rchar:");
            return at < 0 ? qint64(-1) : text.mid(at + 6, text.indexOf('\n', at) - at - 6).trimmed().toLongLong();
        };

        TestApp app;
        app.choose(format);
        app.dialogs.fileAnswers = {red, gradient};
        Click(app.window->选择图片);
        Click(app.window->转换);
        const ByteBuffer icon = app.state.OutputIcon;
        QVERIFY(!icon.empty());
        const Snapshot before(app);
        app.dialogs.boxes.clear();

        app.dialogs.fileAnswers = {path, path};
        const qint64 readBefore = bytesRead();
        Click(app.window->选择图片);
        if (readBefore >= 0)
            QVERIFY2(bytesRead() - readBefore < (qint64(1) << 20), "the refused file was read");
        const ShownBox warning{QStringLiteral("图像文件“%1”无法读取：%2").arg(QDir::toNativeSeparators(path), reason),
                               48, kWarn};
        if (format == IconSize::Both)
            QCOMPARE(app.dialogs.boxes,
                     (QList<ShownBox>{{QStringLiteral("即将打开欲转换为16x16格式的图像文件。"), 64, QStringLiteral("打开文件")},
                                      warning,
                                      {QStringLiteral("即将打开欲转换为32x32格式的图像文件。"), 64, QStringLiteral("打开文件")},
                                      warning}));
        else
            QCOMPARE(app.dialogs.boxes, QList<ShownBox>{warning});
        QVERIFY(Snapshot(app) == before);
        QCOMPARE(app.window->位图画板1->backgroundPicture(), ReadFile(red));

        app.dialogs.boxes.clear();
        Click(app.window->转换);
        QVERIFY(app.dialogs.boxes.isEmpty());
        QCOMPARE(Bytes(app.state.OutputIcon), Bytes(icon));
    }
};

QTEST_MAIN(TestConvert)
#include "test_convert.moc"
