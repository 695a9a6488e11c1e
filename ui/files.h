#pragma once
#include "icon/icon_templates.h"

#include <QByteArray>
#include <QString>

// The program keeps icons and pixel arrays as ByteBuffers; Qt takes QByteArrays.
inline QByteArray ToQByteArray(ByteView bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// The whole file; empty bytes when it cannot be read.
QByteArray ReadFile(const QString& path);

// Creates or replaces the file with exactly `bytes`, atomically: the bytes go
// to a temporary file in the same folder that is then renamed over the target,
// so an existing file is never left half-written. Returns an empty string on
// success, else the system's reason.
QString WriteFile(const QString& path, const QByteArray& bytes);
