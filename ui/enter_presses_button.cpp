#include "ui/enter_presses_button.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QWidget>

void EnterPressesButton::InstallOn(QWidget& window)
{
    auto* filter = new EnterPressesButton(&window);
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>())
        if (!button->isCheckable() && button->window() == &window)
            button->installEventFilter(filter);
}

bool EnterPressesButton::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    // Return on the main block, Enter on the keypad; with Ctrl, Alt or Shift
    // held the key means something else.
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || (key->modifiers() & ~Qt::KeypadModifier))
        return false;
    // One press, one click: a held key does not repeat the button's work,
    // just as a held Space does not.
    if (!key->isAutoRepeat())
        static_cast<QAbstractButton*>(watched)->click();
    return true;
}
