/*
 * Holds the program's end state in globals and prepares the application's locale, translations,
 * style and font. EndProgram marks the end, runs the registered callback at most once per
 * registration, then asks the event loop to exit. Work put off past the first paint goes through
 * an event filter owned by its window. The globals have no lock, so their callers must share one
 * thread.
 */
#include "ui/runtime.h"

#include "ui/program_style.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QWidget>

namespace {
std::function<void()> g_exitCallback;
bool g_exitCallbackRan = false;
bool g_ended = false;

// Watches a window for its first paint; the frame is flushed to the screen
// right after the paint, so the work is queued behind it.
class FirstFrameWatch final : public QObject {
public:
    // As a child of the window, the watch dies with it, and work still waiting is dropped.
    FirstFrameWatch(QWidget& window, std::function<void()> work) : QObject(&window), work_(std::move(work))
    {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            // Removed before queuing, so a second paint cannot queue the work again.
            watched->removeEventFilter(this);
            QMetaObject::invokeMethod(
                this,
                [this] {
                    work_();
                    deleteLater();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    std::function<void()> work_;
};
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
    // Set before the call, so a callback that itself calls EndProgram does not run again.
    g_exitCallbackRan = true;
    g_exitCallback();
}

void EndProgram(int code)
{
    // Set first, so the callback already sees ProgramEnded() as true.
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
        // Qt searches the latest installed translator first, so qt_zh_CN takes precedence over
        // qtbase_zh_CN.
        auto* translator = new QTranslator(&app);
        if (translator->load(QString::fromLatin1(name), dir))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
    app.setStyle(new ProgramStyle);
    // The captions are Chinese: prefer a CJK font so none shows as empty boxes.
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Droid Sans Fallback")});
    font.setPixelSize(12);
    app.setFont(font);
}

void AfterFirstFrame(QWidget& window, std::function<void()> work)
{
    new FirstFrameWatch(window, std::move(work));
}

int ShowModal(QDialog& dialog)
{
    dialog.setWindowModality(Qt::ApplicationModal);
    return dialog.exec();
}
