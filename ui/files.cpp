#include "ui/files.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>

QByteArray ReadFile(const QString& path, QString* why, qint64 maxBytes)
{
    const auto fail = [why](const QString& reason) {
        if (why)
            *why = reason;
        return QByteArray();
    };
    const auto tooLarge = [&] {
        return fail(QStringLiteral("文件大于 %1，超出了本软件能处理的大小")
                        .arg(QLocale().formattedDataSize(maxBytes, 0, QLocale::DataSizeIecFormat)));
    };
    if (why)
        why->clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    const qint64 size = file.size();
    if (maxBytes >= 0 && size > maxBytes)
        return tooLarge();

    // Read by hand rather than with readAll(): readAll() returns what it got
    // when a read fails, so an error would pass for the end of the file, and
    // it has no limit for a file that grows or whose size the system does not
    // know (those under /proc report 0). The buffer holds the stated size and
    // one byte more, where the end of the file shows without a copy; it grows
    // only for such files.
    QByteArray bytes(qsizetype(size) + 1, Qt::Uninitialized);
    qsizetype done = 0;
    for (;;) {
        if (done == bytes.size())
            bytes.resize(done + 64 * 1024);
        const qint64 got = file.read(bytes.data() + done, bytes.size() - done);
        if (got < 0)
            return fail(file.errorString());
        if (got == 0)
            break;
        done += qsizetype(got);
        if (maxBytes >= 0 && done > maxBytes)
            return tooLarge();
    }
    bytes.truncate(done);
    return bytes;
}

QString WriteFile(const QString& path, const QByteArray& bytes)
{
    if (QFileInfo(path).isDir())
        return QStringLiteral("是一个文件夹");
    QSaveFile file(path);
    // Unbuffered, and written until done: Qt's buffered flush takes a short
    // write (a full disk, a file-size limit) for success without a word, and
    // the next write after a short one is what reports the system's reason.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            const QString why = file.errorString();
            file.cancelWriting();
            return why;
        }
        done += written;
    }
    if (!file.commit())
        return file.errorString();
    return {};
}
