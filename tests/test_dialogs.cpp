// Message boxes and the common file dialog.
#include "tests/support/test_app.h"
#include "ui/runtime.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// Checks how dialog requests are translated and how their answers come back. Qt Test runs a slot
// with a matching _data slot once for each row of its table. The tests that ask for a file go
// through a fresh TestApp, whose dialogs object records each request and hands out queued answers.
// The message box test opens a real QMessageBox instead, and a timer reads and presses it while
// the call under test is blocked.
class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the tests, so the Chinese button captions expected below are already in
    // place.
    void initTestCase() { SetUpApplication(*qApp); }

    void barFiltersBecomeQtFilters_data()
    {
        QTest::addColumn<QString>("bar");
        QTest::addColumn<QString>("qt");
        // Only the pattern *.* becomes *; the same characters inside the caption stay as they are.
        // Semicolons turn into spaces, and ;; separates the entries.
        QTest::newRow("pictures and all files")
            << "图像文件|*.bmp;*.jpg;*.jpeg;*.jpe;*.jfif;*.gif;*.tif;*.tiff;*.pcx;*.ico;*.cur;*.png|所有文件(*.*)|*.*"
            << "图像文件 (*.bmp *.jpg *.jpeg *.jpe *.jfif *.gif *.tif *.tiff *.pcx *.ico *.cur *.png);;所有文件(*.*) (*)";
        QTest::newRow("icons") << "图标文件|*.ico" << "图标文件 (*.ico)";
    }
    void barFiltersBecomeQtFilters()
    {
        QFETCH(QString, bar);
        QFETCH(QString, qt);
        QCOMPARE(dialogs::ToQtFilter(bar), qt);
    }

    // The first entry of 选择图片's dialog shows a picture by any of its
    // format's usual names, in either case, as the file dialog matches its
    // patterns; other files only under 所有文件.
    void pictureEntryShowsPictureNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("shown");
        for (const char* name : {"a.bmp", "photo.jpg", "photo.jpeg", "photo.jpe", "photo.jfif", "PHOTO.JPEG", "a.gif",
                                 "scan.tif", "scan.tiff", "SCAN.TIFF", "a.pcx", "a.ico", "a.cur", "a.png", "photo.webp", "photo.avif", "IMG_0001.HEIC", "photo.heif", "photo.jxl",
                                 "logo.svg", "LOGO.SVG", "logo.svgz"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        // A picture suffix must end the name and follow a dot, so neither photo.jpeg.part nor a
        // bare jpeg counts.
        for (const char* name : {"notes.txt", "photo.jpeg.part", "jpeg", "logo.svg.gz"})
            QTest::newRow(name) << QString::fromLatin1(name) << false;
    }
    void pictureEntryShowsPictureNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, shown);
        TestApp app;
        app.choose(IconSize::Single16);
        app.window->选择图片->click();
        QCOMPARE(app.dialogs.fileRequests.size(), 1);
        const QString pictures = dialogs::ToQtFilter(app.dialogs.fileRequests[0].filter).section(QStringLiteral(";;"), 0, 0);
        QVERIFY(pictures.startsWith(QStringLiteral("图像文件 (")) && pictures.endsWith(u')'));
        // From "图像文件 (*.bmp *.jpg)" this leaves *.bmp and *.jpg. With the closing bracket still on
        // it, the last pattern would match no picture.
        const QStringList patterns = pictures.section(u'(', 1).chopped(1).split(u' ');
        // QDir::match ignores case and accepts a name that fits at least one pattern, so
        // PHOTO.JPEG is shown by *.jpeg.
        QCOMPARE(QDir::match(patterns, name), shown);
    }

    void commonDialogKeepsNameAndAddsDefaultExtension()
    {
        TestApp app;
        CommonDialog& d = *app.window->通用对话框1;
        d.kind = dialogs::FileKind::Save;
        d.filter = "图标文件|*.ico";
        d.defaultExtension = "ico";
        d.fileName = "";
        // Each run() below takes the next answer: a name without an extension gains .ico, one
        // ending in .png keeps it, and nullopt stands for a cancelled dialog.
        app.dialogs.fileAnswers = {QStringLiteral("/tmp/out/name"), QStringLiteral("/tmp/out/name.png"),
                                   std::nullopt};
        QVERIFY(d.run());
        QCOMPARE(d.fileName, QStringLiteral("/tmp/out/name.ico"));
        QVERIFY(d.run());
        QCOMPARE(d.fileName, QStringLiteral("/tmp/out/name.png"));
        QVERIFY(!d.run());  // cancelled: the name stays
        QCOMPARE(d.fileName, QStringLiteral("/tmp/out/name.png"));
        QCOMPARE(app.dialogs.fileRequests.size(), 3);
        // The second dialog was offered the name the first run left behind, extension included.
        QCOMPARE(app.dialogs.fileRequests[1].fileName, QStringLiteral("/tmp/out/name.ico"));
        // The request still carries the bar form.
        QCOMPARE(app.dialogs.fileRequests[0].filter, QStringLiteral("图标文件|*.ico"));
    }

    // One real message box per flag: its icon, exactly its buttons, which
    // speak Chinese, and the answer mapped back.
    void realMessageBoxSpeaksChinese_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("standardButtons");
        QTest::addColumn<QStringList>("buttons");
        // Index into the buttons column, not the box's own button order.
        QTest::addColumn<int>("press");
        QTest::addColumn<int>("answer");
        const int warning = QMessageBox::Warning, information = QMessageBox::Information;
        const int ok = QMessageBox::Ok, okCancel = QMessageBox::Ok | QMessageBox::Cancel,
                  yesNo = QMessageBox::Yes | QMessageBox::No;
        QTest::newRow("48") << 48 << warning << ok << QStringList{"确定"} << 0 << int(dialogs::kOk);
        QTest::newRow("64") << 64 << information << ok << QStringList{"确定"} << 0 << int(dialogs::kOk);
        // 65 is 64 + 1, the information icon with OK and Cancel; 68 is 64 + 4, the same icon with
        // Yes and No.
        QTest::newRow("65 ok") << 65 << information << okCancel << QStringList{"确定", "取消"} << 0 << int(dialogs::kOk);
        QTest::newRow("65 cancel") << 65 << information << okCancel << QStringList{"确定", "取消"} << 1
                                   << int(dialogs::kCancel);
        QTest::newRow("68 yes") << 68 << information << yesNo << QStringList{"是", "否"} << 0 << int(dialogs::kYes);
        QTest::newRow("68 no") << 68 << information << yesNo << QStringList{"是", "否"} << 1 << int(dialogs::kNo);
    }
    void realMessageBoxSpeaksChinese()
    {
        QFETCH(int, flags);
        QFETCH(int, icon);
        QFETCH(int, standardButtons);
        QFETCH(QStringList, buttons);
        QFETCH(int, press);
        QFETCH(int, answer);
        QStringList seen;
        QString title;
        // No real icon or button set equals -1, so the checks fail if the timer never reads a box.
        int shownIcon = -1, shownButtons = -1;
        qsizetype buttonCount = -1;
        // Must be queued before MessageBox is called: that call blocks, and the timer fires inside
        // the box's own event loop.
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            title = box->windowTitle();
            shownIcon = int(box->icon());
            shownButtons = int(box->standardButtons());
            buttonCount = box->buttons().size();
            QList<QAbstractButton*> list = box->buttons();
            // Looping over the expected captions first keeps seen in their order, however the
            // platform arranges the buttons.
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
        QCOMPARE(shownIcon, icon);
        QCOMPARE(shownButtons, standardButtons);
        // Without the count, an extra button with another caption would go unnoticed, since seen
        // holds expected captions only.
        QCOMPARE(buttonCount, buttons.size());
        QCOMPARE(seen, buttons);
        QCOMPARE(got, answer);
        QVERIFY(!QApplication::activeModalWidget());
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
