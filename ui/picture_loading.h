#pragma once
// Decoding a picture the user chose, without freezing the window: the decode
// runs in a process of its own (decoder_process.h), watched by a thread, and
// one still running after half a second shows a progress dialog whose 取消
// ends that process at once; the thread has ended when this returns.
#include "picture/picture.h"

#include <QByteArray>

#include <optional>

class QWidget;

// The decoded picture, or nullopt when the user cancelled (nothing else
// changes then). Undecodable bytes, or a decoding process that crashed or ran
// out of memory, give a null picture that says why.
std::optional<Picture> DecodeWithProgress(QWidget* parent, const QByteArray& bytes);

// How long a decode runs before the dialog shows, in milliseconds (500).
// Tests set 0, so that the dialog shows whatever the machine's speed.
void SetProgressDelay(int ms);

// How many decoding threads have not ended yet (0 whenever no decode is
// being waited for: a cancelled decode's thread is ended before the wait
// returns).
int RunningDecodes();
