#include "ui/runtime.h"

#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QStyleFactory>
#include <QTranslator>

namespace {
std::function<void()> g_exitCallback;
bool g_exitCallbackRan = false;
bool g_ended = false;
}  // namespace

void SetExitCallback(std::function<void()> callback)
{
    g_exitCallback = std::move(callback);
    g_exitCallbackRan = false;
}

void RunExitCallback()
{
    if (g_exitCallbackRan || !g_exitCallback)
        return;
    g_exitCallbackRan = true;
    g_exitCallback();
}

void EndProgram(int code)
{
    g_ended = true;
    RunExitCallback();
    QCoreApplication::exit(code);
}

bool ProgramEnded() { return g_ended; }

void ResetProgramState()
{
    g_exitCallback = nullptr;
    g_exitCallbackRan = false;
    g_ended = false;
}

void SetUpApplication(QApplication& app)
{
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* name : {"qtbase_zh_CN", "qt_zh_CN"}) {
        auto* translator = new QTranslator(&app);
        if (translator->load(QString::fromLatin1(name), dir))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The captions are Chinese: prefer a CJK font so none shows as empty boxes.
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Droid Sans Fallback")});
    font.setPixelSize(12);
    app.setFont(font);
}

int ShowModal(QDialog& dialog)
{
    dialog.setWindowModality(Qt::ApplicationModal);
    return dialog.exec();
}
