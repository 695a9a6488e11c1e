// Message boxes and the common file dialog.
#include "tests/support/test_app.h"
#include "ui/runtime.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { SetUpApplication(*qApp); }

    void barFiltersBecomeQtFilters_data()
    {
        QTest::addColumn<QString>("bar");
        QTest::addColumn<QString>("qt");
        QTest::newRow("pictures and all files")
            << "图像文件|*.bmp;*.jpg;*.gif;*.tif;*.pcx;*.ico;*.cur;*.png|所有文件(*.*)|*.*"
            << "图像文件 (*.bmp *.jpg *.gif *.tif *.pcx *.ico *.cur *.png);;所有文件(*.*) (*)";
        QTest::newRow("icons") << "图标文件|*.ico" << "图标文件 (*.ico)";
    }
    void barFiltersBecomeQtFilters()
    {
        QFETCH(QString, bar);
        QFETCH(QString, qt);
        QCOMPARE(dialogs::ToQtFilter(bar), qt);
    }

    void commonDialogKeepsNameAndAddsDefaultExtension()
    {
        TestApp app;
        CommonDialog& d = *app.window->通用对话框1;
        d.kind = dialogs::FileKind::Save;
        d.filter = "图标文件|*.ico";
        d.defaultExtension = "ico";
        d.fileName = "";
        app.dialogs.fileAnswers = {QStringLiteral("/tmp/out/name"), QStringLiteral("/tmp/out/name.png"),
                                   std::nullopt};
        QVERIFY(d.run());
        QCOMPARE(d.fileName, QStringLiteral("/tmp/out/name.ico"));
        QVERIFY(d.run());
        QCOMPARE(d.fileName, QStringLiteral("/tmp/out/name.png"));
        QVERIFY(!d.run());  // cancelled: the name stays
        QCOMPARE(d.fileName, QStringLiteral("/tmp/out/name.png"));
        QCOMPARE(app.dialogs.fileRequests.size(), 3);
        QCOMPARE(app.dialogs.fileRequests[1].fileName, QStringLiteral("/tmp/out/name.ico"));
        QCOMPARE(app.dialogs.fileRequests[0].filter, QStringLiteral("图标文件|*.ico"));
    }

    // One real message box: Qt's buttons speak Chinese and the answer maps back.
    void realMessageBoxSpeaksChinese_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<int>("press");
        QTest::addColumn<int>("answer");
        QTest::newRow("48") << 48 << QStringList{"确定"} << 0 << int(dialogs::kOk);
        QTest::newRow("65 cancel") << 65 << QStringList{"确定", "取消"} << 1 << int(dialogs::kCancel);
        QTest::newRow("68 yes") << 68 << QStringList{"是", "否"} << 0 << int(dialogs::kYes);
        QTest::newRow("68 no") << 68 << QStringList{"是", "否"} << 1 << int(dialogs::kNo);
    }
    void realMessageBoxSpeaksChinese()
    {
        QFETCH(int, flags);
        QFETCH(QStringList, buttons);
        QFETCH(int, press);
        QFETCH(int, answer);
        QStringList seen;
        QString title;
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            title = box->windowTitle();
            QList<QAbstractButton*> list = box->buttons();
            for (const QString& caption : buttons)
                for (QAbstractButton* b : list)
                    if (b->text().remove(u'&').startsWith(caption))
                        seen << caption;
            for (QAbstractButton* b : list)
                if (b->text().remove(u'&').startsWith(buttons[press]))
                    b->click();
        });
        const int got = dialogs::MessageBox(nullptr, QStringLiteral("文本"), flags, QStringLiteral("标题"));
        QCOMPARE(title, QStringLiteral("标题"));
        QCOMPARE(seen, buttons);
        QCOMPARE(got, answer);
        QVERIFY(!QApplication::activeModalWidget());
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
