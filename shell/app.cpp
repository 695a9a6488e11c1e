#include "shell/app.h"

#include "convert/workflow.h"
#include "editor/edit_button.h"
#include "shell/main_window.h"
#include "ui/runtime.h"

#include <QApplication>
#include <QIcon>
#include <QPushButton>

void ConnectWorkflow(MainWindow& window)
{
    QObject::connect(window.选择图片, &QPushButton::clicked, &window, [&window] { OnSelectPicture(window); });
    QObject::connect(window.转换, &QPushButton::clicked, &window, [&window] { OnConvert(window); });
    QObject::connect(window.编辑, &QPushButton::clicked, &window, [&window] { OnEdit(window); });
    QObject::connect(window.保存, &QPushButton::clicked, &window, [&window] { OnSave(window); });
    QObject::connect(window.清除, &QPushButton::clicked, &window, [&window] { OnClear(window); });
}

int RunProgram(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vantrel"));
    // Both windows show the application icon; the desktop file name ties the
    // running windows to the installed menu entry (Wayland takes its icon from there).
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.vantrel.Vantrel"));
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/vantrel/desktop/icons/%1.png").arg(size));
    QApplication::setWindowIcon(icon);
    SetUpApplication(app);
    // The main window's close box asks first and ends the program itself.
    app.setQuitOnLastWindowClosed(false);

    AppState state;
    SetExitCallback([&state] { state.Release(); });

    MainWindow window(state);
    ConnectWorkflow(window);
    window.show();

    const int code = QApplication::exec();
    RunExitCallback();
    return code;
}
