#pragma once
#include "icon/icon_templates.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

// Creates or replaces the file with exactly `bytes`, atomically: the bytes go
// to a temporary file in the same folder that is then renamed over the target,
// so an existing file is never left half-written. Returns an empty string on
// success, else the reason, in Chinese.
QString WriteFile(const QString& path, const QByteArray& bytes);
// Files written as WriteFile writes one, each atomically under a temporary
// name beside it and then renamed over it, but made durable together instead
// of one by one: the workers of a batch of icons never wait for the disk,
// and the icons' flushes, made all at once, are committed together instead
// of one after another (for a small icon, the flush is most of the write).
//
// The order keeps every name that shows a file pointing at bytes already on
// the disk: the temporary files are written without a flush, then flushed
// all at once (each by itself, on several threads, which the file system
// commits together), then renamed over their targets, then each folder is
// flushed so that the renames are on the disk too. Renaming first would be
// cheaper by one wait, but after a crash in between an icon the user
// already had could be replaced by an empty file. A failed flush renames
// nothing: that target stays as it was.
//
// What is added is placed when place() is called, and by placeIfDue() once
// the oldest file added has waited `wait`, so that a long batch stopped
// half-way keeps most of what it made. Temporary files not yet placed are
// removed when the batch ends, and when SIGINT, SIGTERM or SIGHUP ends the
// program (one batch at a time; a signal ignored when the batch began stays
// ignored). A folder that may be written into but not read, which cannot be
// opened to be flushed, has its files written by WriteFile at once.
class FileBatch {
public:
    // Room for `most` files; `wait`: see placeIfDue.
    explicit FileBatch(qsizetype most, std::chrono::milliseconds wait = std::chrono::seconds(2));
    ~FileBatch();
    FileBatch(const FileBatch&) = delete;
    FileBatch& operator=(const FileBatch&) = delete;

    // Writes `bytes` to a temporary file beside `path`, to be renamed over it
    // when placed; an existing file is replaced only when `replace`. The
    // reason, in Chinese, when it cannot be written; empty on success.
    QString add(const QString& path, const QByteArray& bytes, bool replace);

    struct Failure {
        QString path;  // as it was added
        QString why;   // in Chinese
    };
    struct Placed {
        qsizetype placed = 0;  // renamed over their targets and on the disk
        std::vector<Failure> failed;
    };
    // Makes everything added so far durable and puts it in place.
    Placed place();
    // place() once the oldest file added has waited `wait`; else nothing.
    Placed placeIfDue();

private:
    struct Entry {
        QString path;
        QByteArray temporary, target;
        bool replace = false;
        qsizetype slot = -1;
    };
    int folderDescriptor(const QByteArray& folder);

    std::mutex mutex_;    // guards entries_, folders_, since_
    std::mutex placing_;  // one place() at a time
    std::vector<Entry> entries_;
    std::map<QByteArray, int> folders_;  // each temporary file's folder, open to be flushed
    std::chrono::steady_clock::time_point since_;
    const std::chrono::milliseconds wait_;
    // The temporary files' names for the signal handler, which may only read:
    // a slot a file, cleared once it is placed or removed; the names
    // themselves are freed with the batch.
    const qsizetype most_;
    std::unique_ptr<std::atomic<const char*>[]> slots_;
    std::atomic<qsizetype> used_{0};
    std::atomic<qsizetype> placedAlone_{0};  // written by WriteFile, not yet counted
    std::vector<std::unique_ptr<char[]>> names_;
};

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
