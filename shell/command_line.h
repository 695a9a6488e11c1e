#pragma once
// The command line. `-o FILE` or `-d DIR` (and --help, --version) make a run
// without any window: the pictures named are converted and the icons written,
// with messages on standard error. Without them the window opens, with the
// pictures named loaded as if dropped on it.
//
//   vantrel [--form 16|32|16,32|full] [-f] -o FILE PICTURE [PICTURE2]
//   vantrel [--form 16|32|full] [-f] -d DIR PICTURE...
//   vantrel [PICTURE...]
//
// Exit status: 0 when every icon was written, 1 when one or more was not,
// 2 when the command line itself is wrong (nothing is written then).
#include <QStringList>

// Whether `arguments` (the program's name first) ask for a run without the window.
bool IsCommandLineRun(const QStringList& arguments);

// The pictures to load into the window: the arguments that are not options.
// An option the program does not know sets `error` to a message.
QStringList PicturesToOpen(const QStringList& arguments, QString* error);

// The run without the window, from main(): sets up a QCoreApplication (no
// window system is needed) and returns the exit status.
int RunCommandLine(int argc, char** argv);

// The run itself, in a process that already has a QCoreApplication:
// `workers` pictures are converted at a time.
int ConvertFromCommandLine(const QStringList& arguments, int workers = 2);
