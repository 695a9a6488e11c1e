#include "ui/picture_loading.h"

#include "picture/decode_control.h"
#include "picture/decoder_process.h"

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
// Decoding threads not yet ended.
std::atomic<int> g_running{0};

// What the decoding thread and the window share.
struct Job {
    QByteArray bytes;
    DecodeControl control;
    Picture picture;
    std::atomic<bool> finished{false};
};
}  // namespace

void SetProgressDelay(int ms) { g_quietMs = ms; }

int RunningDecodes() { return g_running.load(); }

std::optional<Picture> DecodeWithProgress(QWidget* parent, const QByteArray& bytes)
{
    Job job;
    job.bytes = bytes;
    // The picture is decoded by a process of its own, which the thread only
    // talks to; 取消 ends that process with a signal, wherever its libraries
    // are, and the thread then ends within moments: it is always waited for
    // here, and no decode outlives the window that started it or runs on
    // beside the next one.
    ++g_running;
    std::unique_ptr<QThread> thread(QThread::create([&job] {
        DecodeOptions options;
        options.control = &job.control;
        job.picture = DecodeIsolated(job.bytes, options);
        job.finished = true;
        --g_running;
    }));
    thread->start();
    struct Joined {
        QThread& thread;
        ~Joined() { thread.wait(); }
    } joined{*thread};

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
            dialog.setValue(job.control.done.load());
            if (job.finished)
                loop.quit();
        });
        QObject::connect(&dialog, &QProgressDialog::canceled, &loop, &QEventLoop::quit);
        poll.start(kPollMs);
        dialog.show();
        loop.exec();
        if (!job.finished) {
            // Cancelled: the decoding process is ended at once.
            job.control.cancel = true;
            thread->wait();
            return std::nullopt;
        }
    }
    thread->wait();
    return job.picture;
}
