#pragma once
// A whole program in a test: the state, the real main window with every
// handler bound, and scripted dialogs.
#include "shell/app_state.h"
#include "shell/main_window.h"
#include "tests/support/scripted_dialogs.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class QGroupBox;

struct TestApp {
    TestApp();
    ~TestApp();

    AppState state;
    ScriptedDialogs dialogs;
    std::unique_ptr<MainWindow> window;
    int releases = 0;  // how often the exit-time release ran

    void choose(IconSize size);
};

// Checks that a window's client area fits its fixed layout: every control
// lies inside it, and the area leaves no more room to the right of and below
// the controls than `margin` pixels. Use with QVERIFY(!QTest::currentTestFailed()).
void CheckClientAreaFitsLayout(const QWidget& window, int margin);

// Checks that a control of a fixed layout overlaps none of its siblings, so
// that none hides part of another. Use with QVERIFY(!QTest::currentTestFailed()).
void CheckOverlapsNoSibling(const QWidget& control);

// Checks that a group box, drawn alone, stands its title on the top line of
// its frame and that the line runs above its controls, not through them.
// Use with QVERIFY(!QTest::currentTestFailed()).
void CheckTitleOnFrameAboveControls(QGroupBox& group);

// Gives `control` the keyboard focus in its window, made active, and holds
// down Return, then Enter on the keypad, long enough for the key to repeat,
// where the user's keys go: to the focus widget of the window. For each key
// held, the names of the window's buttons it clicked. Once the window has
// closed no further key is pressed; none at all when the window could not be
// made active.
QList<QStringList> ButtonsClickedByEnter(QWidget& control);

// Encodes an image in a format Qt writes ("PNG", "BMP", "JPG"...).
QByteArray Encode(const QImage& image, const char* format);
// Writes a w x h PNG of one colour into `folder` and returns its path; empty on failure.
QString WriteSolidPng(const QString& folder, const QString& name, QSize size, QRgb colour);
// A file of the test data folder.
QString TestData(const QString& relative);
