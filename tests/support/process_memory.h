#pragma once
// This process's memory and threads as Linux reports them in /proc, for the
// checks and the benchmarks that bound what a piece of work allocates, and
// the checks that a decode leaves nothing running.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include <sys/wait.h>
#include <unistd.h>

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

// `work()` run in a child of its own, so that its peak is its own and a crash
// ends only it: what it returns (plain bytes, with an `outcome` text), or
// "child failed" in `outcome` when it returned nothing.
template <class Result, class Work>
Result InChild(Work work)
{
    static_assert(std::is_trivially_copyable_v<Result>);
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const Result result = work();
        _exit(write(channel[1], &result, sizeof result) == ssize_t(sizeof result) ? 0 : 1);
    }
    close(channel[1]);
    Result result;
    if (child < 0 || read(channel[0], &result, sizeof result) != ssize_t(sizeof result))
        std::snprintf(result.outcome, sizeof result.outcome, "child failed");
    close(channel[0]);
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    return result;
}
