/*
 * Builds a shown main window over freshly reset program state for a test, makes picture bytes and
 * files, and checks layout, Enter handling and group box painting on live widgets. The state is
 * reset before the window is made and again only once it is gone. The checks use QVERIFY, which on
 * failure records it and returns from the helper alone, so the calling test runs on unless it
 * looks for the failure itself.
 */
#include "tests/support/test_app.h"

#include "picture/decoder_process.h"
#include "shell/app.h"
#include "ui/runtime.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QGroupBox>
#include <QRadioButton>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <utility>

TestApp::TestApp()
{
    // The tests run from their own folder, not beside the program.
    SetDecoderProgram(QStringLiteral(VANTREL_DECODER));
    ResetProgramState();
    // The callback holds this object's address, and counts each call in `releases` so that a test
    // can see that an exit was asked for.
    SetExitCallback([this] {
        state.Release();
        ++releases;
    });
    window = std::make_unique<MainWindow>(state);
    ConnectWorkflow(*window);
    window->show();
}

TestApp::~TestApp()
{
    // The window was built on `state`, so it goes first, while that member still exists.
    window.reset();
    ResetProgramState();
}

// Goes through the radio buttons, so their signals fire as for a user's choice; choosing the size
// already checked emits no toggle.
void TestApp::choose(IconSize size)
{
    switch (size) {
    case IconSize::Single16: window->单选框1->setChecked(true); break;
    case IconSize::Single32: window->单选框2->setChecked(true); break;
    case IconSize::Both: window->单选框3->setChecked(true); break;
    }
}

// A buffer has no file name to take the type from, so `format` must name it.
QByteArray Encode(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Gives the path, or a null string when saving fails, as when `folder` does not exist.
QString WriteSolidPng(const QString& folder, const QString& name, QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = folder + QLatin1Char('/') + name;
    return image.save(path, "PNG") ? path : QString();
}

QString TestData(const QString& relative)
{
    return QStringLiteral(VANTREL_TEST_DATA "/") + relative;
}

void CheckClientAreaFitsLayout(const QWidget& window, int margin)
{
    QRect used;
    for (const QWidget* control : window.findChildren<const QWidget*>(Qt::FindDirectChildrenOnly)) {
        // A child that is a window of its own has its geometry in screen coordinates, not in this
        // window's.
        if (control->isWindow())
            continue;
        QVERIFY2(window.rect().contains(control->geometry()), qPrintable(control->objectName() + " lies outside"));
        used |= control->geometry();
    }
    QVERIFY(!used.isEmpty());
    // QRect::right() is the last column covered: in a window 200 wide with controls ending at
    // column 189, 200 - 1 - 189 leaves 10 free columns, which a margin of 10 still allows.
    QVERIFY2(window.width() - 1 - used.right() <= margin, "too much room on the right");
    QVERIFY2(window.height() - 1 - used.bottom() <= margin, "too much room at the bottom");
}

// Needs a control with a parent. Siblings that only touch, one ending at column 9 and the next
// starting at 10, do not intersect.
void CheckOverlapsNoSibling(const QWidget& control)
{
    for (const QWidget* sibling : control.parentWidget()->findChildren<const QWidget*>(Qt::FindDirectChildrenOnly))
        QVERIFY2(sibling == &control || sibling->isWindow() || !sibling->geometry().intersects(control.geometry()),
                 qPrintable(control.objectName() + " overlaps " + sibling->objectName()));
}

// One list of button names a key, Return then keypad Enter; a name repeats if held-down repeats
// click again. There are fewer lists when a key closes the window, and none when it never became
// active.
QList<QStringList> ButtonsClickedByEnter(QWidget& control)
{
    QWidget& window = *control.window();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window))
        return {};
    control.setFocus(Qt::TabFocusReason);
    QStringList clicked;
    QList<QMetaObject::Connection> watches;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>())
        watches << QObject::connect(button, &QAbstractButton::clicked,
                                    [&clicked, button] { clicked << button->objectName(); });
    QList<QStringList> perKey;
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}}) {
        if (!window.isVisible())
            break;
        // Held down: the first press, then the system's repeats, each a
        // release and a press marked as repeated, then the release. Once the
        // window has closed its repeats would go to another window. QTest
        // sends no repeated keys; qt_handleKeyEvent, which its key functions
        // call, takes the flag.
        QWindow* handle = window.windowHandle();
        QTest::keyPress(handle, key, modifiers);
        const QString text(QChar::fromLatin1(QTest::keyToAscii(key)));
        for (int repeat = 0; repeat < 5 && window.isVisible(); ++repeat) {
            qt_handleKeyEvent(handle, QEvent::KeyRelease, key, modifiers, text, true);
            qt_handleKeyEvent(handle, QEvent::KeyPress, key, modifiers, text, true);
            QCoreApplication::processEvents();
        }
        QTest::keyRelease(handle, key, modifiers);
        // Empties `clicked` as well, so the next key's list starts afresh.
        perKey << std::exchange(clicked, {});
    }
    // The handlers refer to the local `clicked`, so none may outlive this call.
    for (const QMetaObject::Connection& watch : watches)
        QObject::disconnect(watch);
    return perKey;
}

void CheckTitleOnFrameAboveControls(QGroupBox& group)
{
    // The group without its controls and without a background: only what it
    // draws itself, its frame and its title.
    QImage drawn(group.size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    group.render(&drawn, {}, {}, QWidget::RenderFlags());
    const auto drawnIn = [&drawn](QRect area) {
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (qAlpha(drawn.pixel(x, y)) != 0)
                    return true;
        return false;
    };
    int controlsTop = group.height();
    for (const QWidget* control : group.findChildren<const QWidget*>(Qt::FindDirectChildrenOnly))
        controlsTop = std::min(controlsTop, control->y());
    // The top line, seen at the right, where no title stands.
    int line = 0;
    // If nothing is drawn in that column, `line` ends at the image's height, which is never below
    // `controlsTop`, so the next check fails before any pixel outside the image is read.
    while (line < drawn.height() && qAlpha(drawn.pixel(drawn.width() - 3, line)) == 0)
        ++line;
    QVERIFY2(line < controlsTop, qPrintable(QStringLiteral("%1: the top line at y %2 runs through the controls")
                                                 .arg(group.objectName())
                                                 .arg(line)));
    // The line is broken where the title stands, between the frame's sides,
    // and the title reaches above it and below it there.
    int left = -1, right = -1;
    for (int x = 3; x < drawn.width() - 3; ++x)
        if (qAlpha(drawn.pixel(x, line)) == 0) {
            // First and last clear columns, with the title's own strokes between: gaps at 10-11
            // and 40-41 give 10 to 41.
            left = left < 0 ? x : left;
            right = x;
        }
    QVERIFY2(left >= 0, qPrintable(group.objectName() + ": no title on the top line"));
    // With the line at y 0 the upper area has no rows, so `drawnIn` is false and the check fails.
    QVERIFY2(drawnIn(QRect(QPoint(left, 0), QPoint(right, line - 1))) &&
                 drawnIn(QRect(QPoint(left, line + 1), QPoint(right, controlsTop - 1))),
             qPrintable(group.objectName() + ": the title does not cross the top line"));
}
