#pragma once
#include "icon/icon_templates.h"

#include <QByteArray>
#include <QString>

// The program keeps icons and pixel arrays as ByteBuffers; Qt takes QByteArrays.
inline QByteArray ToQByteArray(ByteView bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// File names as the system passes them: bytes, which are usually UTF-8 but
// need not be (a name from an old archive, `lat\xe9.png`). Qt turns a name
// into text and back through UTF-8 and loses every byte that is not UTF-8,
// so the program keeps such a byte in the text as the lone surrogate U+DC80
// plus the byte (as Python's "surrogateescape" does), which no UTF-8 text
// holds, and gives the system the bytes back byte for byte. Every function
// here takes names in that form; a name that is UTF-8 is plain text in it.
QString FileNameText(const QByteArray& native);
QByteArray NativeFileName(const QString& text);
// The name to show in a message: each byte that is not UTF-8 as U+FFFD.
QString ShownFileName(const QString& text);

// No limit on the size of a file ReadFile reads.
inline constexpr qint64 kAnyFileSize = -1;

// The whole file. When it cannot be read, returns empty bytes and, if `why` is
// given, sets it to the reason, in Chinese; on success `why` is left empty, so
// an unreadable file and an empty one differ. A file of more than `maxBytes`
// bytes is refused with a reason of its own before it is read into memory.
QByteArray ReadFile(const QString& path, QString* why = nullptr, qint64 maxBytes = kAnyFileSize);
// All of standard input, as ReadFile reads a file.
QByteArray ReadStandardInput(QString* why = nullptr, qint64 maxBytes = kAnyFileSize);
// The reason ReadFile gives for a file of more than `maxBytes` bytes.
QString TooLargeReason(qint64 maxBytes);

// Creates or replaces the file with exactly `bytes`, atomically: the bytes go
// to a temporary file in the same folder that is then renamed over the target,
// so an existing file is never left half-written. Returns an empty string on
// success, else the reason, in Chinese.
QString WriteFile(const QString& path, const QByteArray& bytes);
// Writes all of `bytes` to standard output. The reason, in Chinese, when it
// cannot (a pipe closed by its reader); empty on success.
QString WriteStandardOutput(const QByteArray& bytes);

// Whether something (a file, a folder, a link, even a dangling one) has the
// name; whether the name is a folder (through links).
bool FileExists(const QString& path);
bool IsFolder(const QString& path);
// Makes the folder and any missing folders above it; true when it is there.
bool MakeFolder(const QString& path);

// The system's reason for `errorNumber` (an errno), in Chinese where the
// program knows the words, else as the system says it.
QString SystemReason(int errorNumber);
