#include "shell/app.h"

#include "convert/workflow.h"
#include "editor/edit_button.h"
#include "shell/command_line.h"
#include "shell/main_window.h"
#include "icon/icon_templates.h"
#include "ui/files.h"
#include "picture/picture.h"
#include "ui/runtime.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>

#include <cstdio>

namespace {
// The application icon's 16x16 and 32x32 images only, read from the program's
// own embedded icon templates: resources/desktop/icons/16.png and 32.png are
// made from those same templates, pixel for pixel, and reading them needs no
// image plugin.
QIcon SmallApplicationIcon()
{
    QIcon icon;
    for (const ByteView bytes : {Template16(), Template32()}) {
        const Picture picture = DecodePicture(ToQByteArray(bytes));
        if (!picture.isNull())
            icon.addPixmap(QPixmap::fromImage(picture.image));
    }
    return icon;
}

// The application icon, every size of resources/desktop/icons.
QIcon FullApplicationIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/vantrel/desktop/icons/%1.png").arg(size));
    return icon;
}
}  // namespace

void ConnectWorkflow(MainWindow& window)
{
    QObject::connect(window.选择图片, &QPushButton::clicked, &window, [&window] { OnSelectPicture(window); });
    QObject::connect(window.转换, &QPushButton::clicked, &window, [&window] { OnConvert(window); });
    QObject::connect(window.编辑, &QPushButton::clicked, &window, [&window] { OnEdit(window); });
    QObject::connect(window.保存, &QPushButton::clicked, &window, [&window] { OnSave(window); });
    QObject::connect(window.清除, &QPushButton::clicked, &window, [&window] { OnClear(window); });
    QObject::connect(&window, &MainWindow::filesDropped, &window,
                     [&window](const QStringList& paths, bool onSecondPreview) {
                         OnDropPictures(window, paths, onSecondPreview);
                     });
}

int RunProgram(int argc, char** argv)
{
    // The whole command line is read first, from the bytes the system passed
    // (a name need not be UTF-8), before anything of a window: a wrong one is
    // refused by the run without the window, with a display or without.
    const QStringList arguments = ArgumentsOf(argc, argv);
    const CommandLine line = ReadCommandLine(arguments);
    if (!line.opensWindow)
        return RunCommandLine(argc, argv, arguments);
    // Without a display Qt would abort the program with an advice to reinstall it.
    if (!WindowCanOpen(arguments)) {
        std::fprintf(stderr, "%s",
                     QStringLiteral("vantrel：没有可用的显示（DISPLAY 和 WAYLAND_DISPLAY 都未设置），无法打开窗口。\n"
                                    "不开窗口写图标请用 -o <文件> 或 -d <文件夹>，用 vantrel --help 查看用法。\n")
                         .toUtf8()
                         .constData());
        return 2;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vantrel"));
    // Both windows show the application icon; the desktop file name ties the
    // running windows to the installed menu entry (Wayland takes its icon from there).
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.vantrel.Vantrel"));
    QApplication::setWindowIcon(SmallApplicationIcon());
    SetUpApplication(app);
    // The main window's close box asks first and ends the program itself.
    app.setQuitOnLastWindowClosed(false);
    const QStringList pictures = line.pictures;

    AppState state;
    SetExitCallback([&state] { state.Release(); });

    MainWindow window(state);
    ConnectWorkflow(window);
    window.show();
    // Once the loop runs, as a drop is taken: a message may need it.
    if (!pictures.isEmpty())
        QMetaObject::invokeMethod(
            &window, [&window, pictures] { OnOpenPictures(window, pictures); }, Qt::QueuedConnection);
    // The larger sizes are for task switchers and docks, not for the first
    // frame: decoding them (the first PNG also makes Qt look through every
    // image-format plugin) and handing the 256x256 one to the X server cost
    // about a sixth of the time to the first frame.
    AfterFirstFrame(window, [] { QApplication::setWindowIcon(FullApplicationIcon()); });

    const int code = QApplication::exec();
    RunExitCallback();
    return code;
}
