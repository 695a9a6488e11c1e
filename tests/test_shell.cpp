// The main window's design state and the program's life: start, close
// confirmation, 退出, and the release of every buffer at the end.
#include "tests/support/test_app.h"
#include "ui/canvas.h"
#include "ui/runtime.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

class TestShell : public QObject {
    Q_OBJECT
private slots:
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
        row("图标画板2", "分组框3", {12, 44, 32, 32}, "", true);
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
        QCOMPARE(control->isVisible(), shown);
        if (auto* button = qobject_cast<QAbstractButton*>(control))
            QCOMPARE(button->text(), caption);
        else if (auto* label = qobject_cast<QLabel*>(control))
            QCOMPARE(label->text(), caption);
        else if (auto* group = qobject_cast<QGroupBox*>(control))
            QCOMPARE(group->title(), caption);
        if (auto* radio = qobject_cast<QRadioButton*>(control))
            QVERIFY(!radio->isChecked());
    }

    void windowAndStartState()
    {
        TestApp app;
        MainWindow& w = *app.window;
        QCOMPARE(w.windowTitle(), QStringLiteral("Vantrel"));
        QCOMPARE(w.pos(), QPoint(50, 50));
        QCOMPARE(w.minimumSize(), w.maximumSize());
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
        TestApp app;
        app.choose(IconSize::Single32);
        app.state.OutputIcon = MakeSingleIcon(32, ByteBuffer(3072, 7));
        const ByteBuffer before = app.state.OutputIcon;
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

    void releaseRunsOnceWhenNothingWasFilled()
    {
        TestApp app;
        RunExitCallback();
        RunExitCallback();
        QCOMPARE(app.releases, 1);
    }
};

QTEST_MAIN(TestShell)
#include "test_shell.moc"
