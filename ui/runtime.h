#pragma once
// Process-level services: the exit callback, ending the program, and the
// application set-up every window relies on (Chinese texts, CJK font, style).
#include <functional>

class QApplication;
class QDialog;
class QWidget;

// Registers the function that runs once when the program ends, however it ends.
void SetExitCallback(std::function<void()> callback);
// Runs the exit callback if it has not run yet.
void RunExitCallback();

// Ends the program at once with `code`: runs the exit callback and leaves the
// message loop. Raises no close query.
void EndProgram(int code);
// Whether EndProgram has been called (the message loop may still be unwinding).
bool ProgramEnded();
// Forgets an earlier end and callback (tests start many programs in one process).
void ResetProgramState();

// Loads Qt's own Chinese texts (dialog buttons, file and colour dialogs)
// whatever the machine's locale, and sets the style and the CJK caption font.
void SetUpApplication(QApplication& app);

// Runs `work` once, after `window` has put its first frame on the screen: at
// the next turn of the message loop after its first paint, as nothing else
// needs the loop then. For work the first frame does not need.
void AfterFirstFrame(QWidget& window, std::function<void()> work);

// Shows a dialog modally; returns once it is closed.
int ShowModal(QDialog& dialog);
