#pragma once
#include "icon/icon_templates.h"

#include <QByteArray>
#include <QString>

// The program keeps icons and pixel arrays as ByteBuffers; Qt takes QByteArrays.
inline QByteArray ToQByteArray(ByteView bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// No limit on the size of a file ReadFile reads.
inline constexpr qint64 kAnyFileSize = -1;

// The whole file. When it cannot be read, returns empty bytes and, if `why` is
// given, sets it to the system's reason; on success `why` is left empty, so an
// unreadable file and an empty one differ. A file of more than `maxBytes`
// bytes is refused with a reason of its own before it is read into memory.
QByteArray ReadFile(const QString& path, QString* why = nullptr, qint64 maxBytes = kAnyFileSize);

// Creates or replaces the file with exactly `bytes`, atomically: the bytes go
// to a temporary file in the same folder that is then renamed over the target,
// so an existing file is never left half-written. Returns an empty string on
// success, else the system's reason.
QString WriteFile(const QString& path, const QByteArray& bytes);
