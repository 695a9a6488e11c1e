// The main window's design state and the program's life: start, close
// confirmation, 退出, and the release of every buffer at the end. The whole
// program's start and end run in a child process: this test program started
// again with --run-program WAY runs the real start and ends it that way (or,
// with WAY "icon", reports the running window's icon).
#include "shell/app.h"
#include "tests/support/test_app.h"
#include "ui/canvas.h"
#include "ui/files.h"
#include "picture/picture.h"
#include "ui/runtime.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>

#include <cstdio>
#include <cstring>

namespace {
QString g_way;  // how the driven program is ended

// The sizes of the icon the running window hands to the window system, once
// that icon has every size of resources/desktop/icons or a generous while has
// passed, and whether each image is that size's PNG file; then ends.
void ReportWindowIcon(MainWindow& window)
{
    const QList<QSize> full{{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, full, deadline = QDeadlineTimer(30000)] {
        const QIcon icon = window.windowHandle()->icon();
        QList<QSize> sizes = icon.availableSizes();
        std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
        if (sizes != full && !deadline.hasExpired())
            return;
        poll->stop();
        QStringList report;
        for (const QSize size : sizes) {
            const QImage file(QStringLiteral(":/vantrel/desktop/icons/%1.png").arg(size.width()));
            // Compared as a pixmap holds them: premultiplied.
            const QImage shown = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            const bool same = shown == file.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            report << QString::number(size.width()) + (same ? "" : " (not its PNG)");
        }
        std::printf("%s\n", qPrintable(report.join(' ')));
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    poll->start(10);
}

// Once the real program's message loop runs: fill every buffer, watch for the
// main window going away (the state outlives it), and end the program one way.
void DriveProgram()
{
    MainWindow* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<MainWindow*>(w))
            window = main;
    if (!window) {
        QCoreApplication::exit(90);
        return;
    }
    if (g_way == QStringLiteral("icon")) {
        ReportWindowIcon(*window);
        return;
    }
    AppState* state = &window->state;
    state->OutputIcon = MakeSingleIcon(16, ByteBuffer(768, 1));
    state->Pixels16 = ByteBuffer(768, 1);
    state->Pixels32 = ByteBuffer(3072, 1);
    state->Grid16 = ColourGrid(16, std::vector<Colour>(16, 1));
    state->Grid32 = ColourGrid(32, std::vector<Colour>(32, 1));
    state->EditIcon16 = state->OutputIcon;
    state->EditIcon32 = MakeSingleIcon(32, state->Pixels32);
    QObject::connect(window, &QObject::destroyed, [state] {
        const bool released = state->OutputIcon.empty() && state->Pixels16.empty() && state->Pixels32.empty() &&
                              state->Grid16.empty() && state->Grid32.empty() && state->EditIcon16.empty() &&
                              state->EditIcon32.empty();
        std::printf("%s\n", released ? "released" : "kept");
        std::fflush(stdout);
    });
    if (g_way == QStringLiteral("quit"))
        window->退出->click();
    else if (g_way == QStringLiteral("close"))
        window->close();  // the scripted close confirmation answers OK
    else
        QCoreApplication::exit(0);  // the message loop ends without a close request
}

int RunDrivenProgram(const char* way)
{
    g_way = QString::fromLatin1(way);
    ScriptedDialogs answers;
    qAddPreRoutine([] { QTimer::singleShot(0, DriveProgram); });
    char name[] = "vantrel";
    char* args[] = {name, nullptr};
    int count = 1;
    return RunProgram(count, args);
}
}  // namespace

class TestShell : public QObject {
    Q_OBJECT
private slots:
    // The program's own look: its style, font and Chinese texts.
    void initTestCase() { SetUpApplication(*qApp); }

    void controlsHaveTheirDesignState_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("shown");
        auto row = [](const char* name, const char* parent, QRect g, const char* caption, bool shown) {
            QTest::newRow(name) << QString::fromUtf8(name) << QString::fromUtf8(parent) << g
                                << QString::fromUtf8(caption) << shown;
        };
        row("分组框2", "MainWindow", {6, 18, 114, 198}, "图像文件预览", true);
        row("位图画板1", "分组框2", {15, 18, 84, 84}, "", true);
        row("位图画板2", "分组框2", {15, 105, 84, 84}, "", true);
        row("分组框3", "MainWindow", {132, 18, 114, 102}, "图标效果", true);
        row("图标画板1", "分组框3", {12, 30, 16, 16}, "", true);
        row("标签1", "分组框3", {60, 31, 42, 18}, "16×16", false);
        row("图标画板2", "分组框3", {12, 46, 32, 32}, "", true);
        row("标签2", "分组框3", {60, 69, 42, 18}, "32×32", false);
        row("分组框1", "MainWindow", {132, 132, 114, 84}, "图标格式", true);
        row("单选框1", "分组框1", {6, 21, 84, 18}, "单16×16", true);
        row("单选框2", "分组框1", {6, 39, 84, 18}, "单32×32", true);
        row("单选框3", "分组框1", {6, 57, 102, 18}, "16×16,32×32", true);
        row("选择图片", "MainWindow", {258, 24, 66, 24}, "选择图片", true);
        row("转换", "MainWindow", {258, 53, 66, 24}, "转\u3000\u3000换", true);
        row("编辑", "MainWindow", {258, 82, 66, 24}, "编\u3000\u3000辑", true);
        row("保存", "MainWindow", {258, 111, 66, 24}, "保存图标", true);
        row("清除", "MainWindow", {258, 140, 66, 24}, "清    除", true);
        row("退出", "MainWindow", {258, 186, 66, 24}, "退\u3000\u3000出", true);
    }
    void controlsHaveTheirDesignState()
    {
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        QFETCH(bool, shown);
        TestApp app;
        auto* control = app.window->findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->parentWidget()->objectName(), parent);
        QCOMPARE(control->geometry(), geometry);
        CheckOverlapsNoSibling(*control);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(control->isVisible(), shown);
        if (auto* button = qobject_cast<QAbstractButton*>(control))
            QCOMPARE(button->text(), caption);
        else if (auto* label = qobject_cast<QLabel*>(control))
            QCOMPARE(label->text(), caption);
        else if (auto* group = qobject_cast<QGroupBox*>(control)) {
            QCOMPARE(group->title(), caption);
            CheckTitleOnFrameAboveControls(*group);
            QVERIFY(!QTest::currentTestFailed());
        }
        if (auto* radio = qobject_cast<QRadioButton*>(control))
            QVERIFY(!radio->isChecked());
        // Enter and Return press a focused button, and no button from another control.
        if (shown && control->focusPolicy() & Qt::TabFocus) {
            auto* button = qobject_cast<QAbstractButton*>(control);
            const QStringList pressed = button && !button->isCheckable() ? QStringList{name} : QStringList{};
            const QList<QStringList> clicked = ButtonsClickedByEnter(*control);
            QCOMPARE(clicked, QList<QStringList>(2, pressed));
        }
    }

    void windowAndStartState()
    {
        TestApp app;
        MainWindow& w = *app.window;
        QCOMPARE(w.windowTitle(), QStringLiteral("Vantrel"));
        QCOMPARE(w.pos(), QPoint(50, 50));
        QCOMPARE(w.minimumSize(), w.maximumSize());
        CheckClientAreaFitsLayout(w, 10);
        QVERIFY(!QTest::currentTestFailed());
        // Created: whatever the state held, nothing is converted yet.
        AppState held;
        held.OutputIcon = MakeSingleIcon(16, ByteBuffer(768, 3));
        MainWindow created(held);
        QVERIFY(held.OutputIcon.empty());
        QVERIFY(!w.format());
        QVERIFY(app.state.OutputIcon.empty());
        QVERIFY(app.state.Grid16.empty() && app.state.Grid32.empty());
        QCOMPARE(app.state.ActiveSize, 0);
        QVERIFY(!app.state.Painting);
        // The canvases are empty: no background picture, only the face colour.
        for (Canvas* c : {w.位图画板1, w.位图画板2, w.图标画板1, w.图标画板2}) {
            QVERIFY(c->backgroundPicture().isEmpty());
            QCOMPARE(c->backColour(), kDefaultFaceColour);
            QCOMPARE(c->border(), 0);
            QCOMPARE(c->drawingSize(), c->size());
        }
        QVERIFY(w.通用对话框1);
        QCOMPARE(w.通用对话框1->objectName(), QStringLiteral("通用对话框1"));
        // The format radios are one exclusive group.
        w.单选框1->setChecked(true);
        w.单选框3->setChecked(true);
        QVERIFY(!w.单选框1->isChecked());
        QCOMPARE(w.format(), IconSize::Both);
    }

    void closeConfirmationCancelKeepsEverything()
    {
        QTemporaryDir dir;
        const QString path1 = WriteSolidPng(dir.path(), QStringLiteral("1.png"), {40, 30}, qRgb(200, 20, 10));
        const QString path2 = WriteSolidPng(dir.path(), QStringLiteral("2.png"), {30, 40}, qRgb(10, 20, 200));
        QVERIFY(!path1.isEmpty() && !path2.isEmpty());
        TestApp app;
        MainWindow& w = *app.window;
        app.choose(IconSize::Both);
        app.dialogs.fileAnswers = {path1, path2};
        QTest::mouseClick(w.选择图片, Qt::LeftButton);
        QTest::mouseClick(w.转换, Qt::LeftButton);
        app.choose(IconSize::Single32);
        const ByteBuffer before = app.state.OutputIcon;
        QCOMPARE(before.size(), std::size_t(4150));
        const QList<QByteArray> pictures{w.位图画板1->backgroundPicture(), w.位图画板2->backgroundPicture()};
        const QList<QImage> shown{w.位图画板1->image(), w.位图画板2->image(), w.图标画板1->image(), w.图标画板2->image()};
        app.dialogs.boxes.clear();
        app.dialogs.boxAnswers = {dialogs::kCancel};
        QVERIFY(!app.window->close());
        QCOMPARE(app.dialogs.boxes.size(), 1);
        QCOMPARE(app.dialogs.boxes[0].text, QStringLiteral("确认要关闭本软件吗?---BY Dorvik"));
        QCOMPARE(app.dialogs.boxes[0].flags, 65);
        QCOMPARE(app.dialogs.boxes[0].title, QStringLiteral("Vantrel"));
        QVERIFY(app.window->isVisible());
        QVERIFY(!ProgramEnded());
        QCOMPARE(app.state.OutputIcon, before);
        QCOMPARE(app.window->format(), IconSize::Single32);
        QCOMPARE(app.releases, 0);
        QCOMPARE((QList<QByteArray>{w.位图画板1->backgroundPicture(), w.位图画板2->backgroundPicture()}), pictures);
        QCOMPARE((QList<QImage>{w.位图画板1->image(), w.位图画板2->image(), w.图标画板1->image(), w.图标画板2->image()}),
                 shown);
        QVERIFY(w.标签1->isVisible() && w.标签2->isVisible());
    }

    void closeConfirmationOkEndsAndReleasesOnce()
    {
        TestApp app;
        app.state.OutputIcon = MakeSingleIcon(16, ByteBuffer(768, 1));
        app.dialogs.boxAnswers = {dialogs::kOk};
        app.window->close();
        QVERIFY(ProgramEnded());
        QCOMPARE(app.releases, 1);
        QVERIFY(app.state.OutputIcon.empty());
        RunExitCallback();  // the end of the message loop runs it again: no second release
        QCOMPARE(app.releases, 1);
    }

    void quitButtonEndsWithoutAsking()
    {
        TestApp app;
        app.state.OutputIcon = MakeSingleIcon(16, ByteBuffer(768, 1));
        QTest::mouseClick(app.window->退出, Qt::LeftButton);
        QVERIFY(ProgramEnded());
        QVERIFY(app.dialogs.boxes.isEmpty());
        QCOMPARE(app.releases, 1);
    }

    // The window starts with the 16x16 and 32x32 application icon read from
    // the embedded templates; they must be the menu entry's own images.
    void startIconIsTheApplicationIcon()
    {
        for (auto [n, bytes] : {std::pair{16, Template16()}, std::pair{32, Template32()}}) {
            const Picture fromTemplate = DecodePicture(ToQByteArray(bytes));
            const QImage file(QStringLiteral(":/vantrel/desktop/icons/%1.png").arg(n));
            QCOMPARE(file.size(), QSize(n, n));
            QCOMPARE(fromTemplate.image.convertToFormat(QImage::Format_ARGB32),
                     file.convertToFormat(QImage::Format_ARGB32));
        }
    }

    // The real start and end, however the program ends: every buffer is
    // released before the state goes, and the exit code is 0.
    void programStartAndEnd_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("退出") << QStringLiteral("quit");
        QTest::newRow("close box, OK") << QStringLiteral("close");
        QTest::newRow("message loop ends") << QStringLiteral("loop");
    }
    void programStartAndEnd()
    {
        QFETCH(QString, way);
        QProcess program;
        program.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--run-program"), way});
        QVERIFY(program.waitForFinished(120000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(program.readAllStandardOutput().trimmed(), QByteArray("released"));
    }

    // The start shows the 16x16 and 32x32 icon images only; the larger ones
    // follow the first frame, for task switchers and docks. The running
    // window must end up with every size of the menu entry's icon set.
    void runningWindowGetsTheWholeIconSet()
    {
        QProcess program;
        program.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--run-program"), QStringLiteral("icon")});
        QVERIFY(program.waitForFinished(120000));
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(program.readAllStandardOutput().trimmed(), QByteArray("16 32 48 64 128 256"));
    }

    void releaseRunsOnceWhenNothingWasFilled()
    {
        TestApp app;
        RunExitCallback();
        RunExitCallback();
        QCOMPARE(app.releases, 1);
    }
};

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--run-program") == 0)
        return RunDrivenProgram(argv[2]);
    QApplication app(argc, argv);
    TestShell test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_shell.moc"
