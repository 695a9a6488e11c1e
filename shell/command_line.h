#pragma once
// The command line. `-o FILE` or `-d DIR` (and --help, --version) make a run
// without any window: the pictures named are converted and the icons written,
// with messages on standard error. Without them the window opens, with the
// pictures named loaded as if dropped on it.
//
//   vantrel [--form 16|32|16,32|full] [--sizes LIST] [--fit stretch|pad] [-f] -o FILE PICTURE...
//   vantrel [--form 16|32|full] [--sizes LIST] [--fit stretch|pad] [-f] [-j N] -d DIR PICTURE...
//   vantrel [PICTURE...]
//
// The whole command line is read before any window can open, so a wrong one
// is refused the same way with a display or without one. Exit status: 0 when
// every icon was written, 1 when one or more was not, 2 when the command line
// itself is wrong (nothing is written then).
#include <QStringList>

// The program's arguments (its name first), each exactly as the system
// passed it: bytes that are not UTF-8 kept as ui/files.h keeps them in names.
QStringList ArgumentsOf(int argc, char** argv);

// What the arguments ask for, read without any application object.
struct CommandLine {
    // The window, rightly asked for: the pictures to load into it (a file
    // manager's "Open with" names them so), and nothing for the run without
    // it. Anything else (an icon to write, help, the version, or any fault)
    // is the run without the window's, which says what is wrong.
    bool opensWindow = false;
    QStringList pictures;
};
CommandLine ReadCommandLine(const QStringList& arguments);

// Whether a window could open: a display named (DISPLAY, WAYLAND_DISPLAY) or
// a platform chosen (QT_QPA_PLATFORM, or -platform among `arguments`).
bool WindowCanOpen(const QStringList& arguments);

// The run without the window, from main(): sets up a QCoreApplication (no
// window system is needed) and returns the exit status.
int RunCommandLine(int argc, char** argv, const QStringList& arguments);

// The run itself, in a process that already has a QCoreApplication.
int ConvertFromCommandLine(const QStringList& arguments);
