#pragma once
// This process's memory as Linux reports it in /proc, for the checks and the
// benchmarks that bound what a piece of work allocates.
#include <QByteArray>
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

// Starts a fresh peak (VmHWM) at the present resident size, which it returns;
// -1 where the kernel does not allow it.
inline qint64 ResetPeakKb()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        return -1;
    clear.close();
    return StatusKb("VmRSS:");
}
