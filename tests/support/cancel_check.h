#pragma once
// 取消 pressed from a decode's own progress, the first time it moves, for the
// tests that check a reader stops where it is.
#include "picture/decode_control.h"
#include "picture/picture.h"
#include "tests/support/process_memory.h"

#include <QByteArray>
#include <QString>

// Decodes `bytes` whole, then again with 取消 pressed the first time the
// progress moves. The second decode must say it was cancelled, move on no more
// than `slack` parts of DecodeControl::kWhole after 取消, and leave no thread
// of its own running once it returns. Empty when it did, else what went wrong.
inline QString CancelledAtFirstProgress(const QByteArray& bytes, int slack)
{
    DecodeControl whole;
    if (DecodePicture(bytes, {.control = &whole}).isNull())
        return QStringLiteral("the whole decode failed");
    DecodeControl control;
    int doneAtCancel = -1;
    control.onProgress = [&](DecodeControl& c) {
        if (doneAtCancel < 0) {
            doneAtCancel = c.done.load();
            c.cancel = true;
        }
    };
    const int threads = ThreadCount();
    const Picture picture = DecodePicture(bytes, {.control = &control});
    if (picture.failure != DecodeFailure::Cancelled || picture.error != QStringLiteral("已取消"))
        return QStringLiteral("not cancelled: \"%1\"").arg(picture.error);
    if (control.done.load() > doneAtCancel + slack)
        return QStringLiteral("progress %1, cancelled at %2").arg(control.done.load()).arg(doneAtCancel);
    if (ThreadCount() > threads)
        return QStringLiteral("%1 threads running, %2 before").arg(ThreadCount()).arg(threads);
    return {};
}
