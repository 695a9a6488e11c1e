#pragma once
// Enter and Return press the button that has the keyboard focus, as Space
// does, and nothing else.
//
// Qt presses a focused push button on Enter only when it is an auto-default
// button, and in a dialog an auto-default button is also made the dialog's
// default: the first one, or the one that last had the focus, is then pressed
// by Enter from any other control too, so Enter on a radio button would close
// the editor. This filter gives a focused button the click that QPushButton
// gives an auto-default one, without any default.
#include <QObject>

class QWidget;

class EnterPressesButton final : public QObject {
public:
    // Filters the buttons of `window` that are pressed rather than checked:
    // its push buttons and its colour picker. Radio buttons keep their keys.
    static void InstallOn(QWidget& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};
