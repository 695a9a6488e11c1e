#pragma once
// 取消 pressed from a decode's own progress, the first time it moves, for the
// tests that check a reader stops where it is.
#include "picture/decode_control.h"
#include "picture/picture.h"

#include <QByteArray>
#include <QString>

// Decodes `bytes` whole, then again with 取消 pressed the first time the
// progress moves. The second decode must say "cancelled", spend less than
// half the work of the first, give back all it held, and move on no more than
// `slack` parts of DecodeControl::kWhole after 取消. Empty when it did, else
// what went wrong.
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
    const Picture picture = DecodePicture(bytes, {.control = &control});
    if (picture.error != QStringLiteral("cancelled"))
        return QStringLiteral("not cancelled: \"%1\"").arg(picture.error);
    if (control.workSpent() >= whole.workSpent() / 2)
        return QStringLiteral("%1 of %2 work spent").arg(control.workSpent()).arg(whole.workSpent());
    if (control.done.load() > doneAtCancel + slack)
        return QStringLiteral("progress %1, cancelled at %2").arg(control.done.load()).arg(doneAtCancel);
    if (control.memoryHeld() != 0)
        return QStringLiteral("%1 bytes still held").arg(control.memoryHeld());
    return {};
}
