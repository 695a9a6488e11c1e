#pragma once
// This process's memory and threads as Linux reports them in /proc, for the
// checks and the benchmarks that bound what a piece of work allocates, and
// the checks that a decode leaves nothing running.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstring>

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in KiB, -1 where there
// is none.
inline qint64 StatusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPeakMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kPeakMeasurable = false;
#else
inline constexpr bool kPeakMeasurable = true;
#endif
#else
inline constexpr bool kPeakMeasurable = true;
#endif

// Starts a fresh peak (VmHWM) at the present resident size, which it returns;
// -1 where the kernel does not allow it, or under AddressSanitizer, whose
// resident size keeps freed memory in quarantine (and librsvg's and the other
// uninstrumented libraries' with it), so that no peak of live memory can be
// read from it: the plain build checks the peaks.
inline qint64 ResetPeakKb()
{
    if (!kPeakMeasurable)
        return -1;
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        return -1;
    clear.close();
    return StatusKb("VmRSS:");
}

// The threads this process runs now.
inline int ThreadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}
