#include "ui/picture_loading.h"

#include "picture/area_average.h"

#include <QEventLoop>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

namespace {
// How long a decode runs before the dialog shows: most pictures are read by
// then, and the dialog would only flash.
int g_quietMs = 500;
constexpr int kPollMs = 30;

// What the decoding thread and the window share. The thread may outlive a
// cancelled wait (a decoder inside a library call finishes its call first),
// so both hold it.
struct Job {
    QByteArray bytes;
    DecodeControl control;
    Picture picture;
    std::atomic<bool> finished{false};
};
}  // namespace

void SetProgressDelay(int ms) { g_quietMs = ms; }

std::optional<Picture> DecodeWithProgress(QWidget* parent, const QByteArray& bytes)
{
    auto job = std::make_shared<Job>();
    job->bytes = bytes;
    // The thread is waited for and deleted here, except when the user
    // cancels while a decoder is still inside a library call: then it deletes
    // itself once that call returns.
    std::unique_ptr<QThread> thread(QThread::create([job] {
        DecodeOptions options;
        options.control = &job->control;
        job->picture = DecodePicture(job->bytes, options);
        job->finished = true;
    }));
    thread->start();

    // Quietly first: wait up to g_quietMs without showing anything, taking no
    // input meanwhile (the window's handlers run one at a time).
    if (!thread->wait(QDeadlineTimer(g_quietMs))) {
        QProgressDialog dialog(QStringLiteral("正在读取图像…"), QStringLiteral("取消"), 0, DecodeControl::kWhole, parent);
        dialog.setObjectName(QStringLiteral("读取进度"));
        dialog.setWindowTitle(QStringLiteral("读取图像"));
        dialog.setWindowModality(Qt::WindowModal);
        dialog.setMinimumDuration(0);
        dialog.setAutoClose(false);
        dialog.setAutoReset(false);
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            dialog.setValue(job->control.done.load());
            if (job->finished)
                loop.quit();
        });
        QObject::connect(&dialog, &QProgressDialog::canceled, &loop, &QEventLoop::quit);
        poll.start(kPollMs);
        dialog.show();
        loop.exec();
        if (!job->finished) {
            // Cancelled: the readers stop at their next row; a decode inside
            // a library call is left to finish on its own, unseen.
            job->control.cancel = true;
            if (!thread->wait(QDeadlineTimer(kPollMs))) {
                QThread* running = thread.release();
                QObject::connect(running, &QThread::finished, running, &QObject::deleteLater);
                if (running->isFinished())
                    running->deleteLater();
            }
            return std::nullopt;
        }
    }
    thread->wait();
    return job->picture;
}
