#include "ui/files.h"

#include <QFile>
#include <QLocale>
#include <QRandomGenerator>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The first byte a name's escape stands for, as U+DC80 plus the byte.
constexpr char16_t kEscapeBase = 0xDC00;
bool IsEscape(char16_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// The length of the UTF-8 sequence at `p` (at most `left` bytes), or 0 when
// no valid sequence starts there: no overlong forms, no surrogates, nothing
// above U+10FFFF.
int Utf8Length(const unsigned char* p, qsizetype left)
{
    const unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF)
        length = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        low = b == 0xE0 ? 0xA0 : 0x80;
        high = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        low = b == 0xF0 ? 0x90 : 0x80;
        high = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return length;
}

// Whether Qt's own file functions, which take names as UTF-8 text, can name
// the file.
bool QtCanName(const QString& path)
{
    return std::none_of(path.begin(), path.end(), [](QChar c) { return IsEscape(c.unicode()); });
}

// What Qt's QSaveFile says, in Chinese: the system's reasons it passes on are
// the system's texts for an errno (qt_error_string), found again here; its own
// few words are put in Chinese too.
QString ChineseReason(const QString& said)
{
    if (said.startsWith(QLatin1String("Existing file")) && said.endsWith(QLatin1String("is not writable")))
        return QStringLiteral("已有的文件不可写");
    if (said == QLatin1String("Filename refers to a directory"))
        return QStringLiteral("是一个文件夹");
    for (int e = 1; e < 134; ++e)
        if (said == qt_error_string(e))
            return SystemReason(e);
    return said;
}

// Reads `fd` to its end (ReadFile's contract).
QByteArray ReadDescriptor(int fd, QString* why, qint64 maxBytes)
{
    const auto fail = [why](const QString& reason) {
        if (why)
            *why = reason;
        return QByteArray();
    };
    const auto tooLarge = [&] { return fail(TooLargeReason(maxBytes)); };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(SystemReason(errno));
    const qint64 size = S_ISREG(info.st_mode) ? qint64(info.st_size) : 0;
    if (maxBytes >= 0 && size > maxBytes)
        return tooLarge();

    // The buffer holds the stated size and one byte more, where the end of the
    // file shows without a copy; it grows only for a file that grows, a pipe
    // or a file whose size the system does not know (those under /proc
    // report 0). A read error is never taken for the end of the file.
    QByteArray bytes(qsizetype(size) + 1, Qt::Uninitialized);
    qsizetype done = 0;
    for (;;) {
        if (done == bytes.size())
            bytes.resize(done + std::max<qsizetype>(64 * 1024, done / 2));
        const ssize_t got = ::read(fd, bytes.data() + done, std::size_t(bytes.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(SystemReason(errno));
        if (got == 0)
            break;
        done += qsizetype(got);
        if (maxBytes >= 0 && done > maxBytes)
            return tooLarge();
    }
    bytes.truncate(done);
    return bytes;
}

bool WriteAll(int fd, const QByteArray& bytes, int* error)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            *error = written < 0 ? errno : EIO;
            return false;
        }
        done += written;
    }
    return true;
}

// The atomic write of WriteFile for a name Qt cannot give the system (one
// that is not UTF-8): QSaveFile's steps by hand, on the name's bytes. A
// temporary file beside the target, of the target's permissions when it
// exists (else the usual ones for a new file), written whole and flushed to
// the disk, then renamed over the target; a link is followed to the file it
// names, as QSaveFile follows it.
QString WriteNamedByBytes(QByteArray target, const QByteArray& bytes)
{
    if (char* real = ::realpath(target.constData(), nullptr)) {
        target = real;
        std::free(real);
    }
    struct stat existing {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists && ::access(target.constData(), W_OK) != 0)
        return QStringLiteral("已有的文件不可写");
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : target.left(std::max<qsizetype>(slash, 1));
    const QByteArray base = target.mid(slash + 1);
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = folder + "/." + base + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return SystemReason(errno);
    int error = 0;
    const auto step = [&error](bool done) {
        if (!done && error == 0)
            error = errno;
        return done;
    };
    bool ok = step(!exists || ::fchmod(fd, existing.st_mode & 07777) == 0) && WriteAll(fd, bytes, &error) &&
              step(::fdatasync(fd) == 0);
    ok = step(::close(fd) == 0) && ok;
    ok = ok && step(::rename(temporary.constData(), target.constData()) == 0);
    if (!ok) {
        ::unlink(temporary.constData());
        return SystemReason(error);
    }
    return {};
}
}  // namespace

QString FileNameText(const QByteArray& native)
{
    const QString plain = QString::fromUtf8(native);
    if (plain.toUtf8() == native)
        return plain;
    QString text;
    const auto* p = reinterpret_cast<const unsigned char*>(native.constData());
    for (qsizetype i = 0; i < native.size();) {
        const int length = Utf8Length(p + i, native.size() - i);
        if (length == 0) {
            text.append(QChar(char16_t(kEscapeBase + p[i])));
            ++i;
            continue;
        }
        text.append(QString::fromUtf8(native.constData() + i, length));
        i += length;
    }
    return text;
}

QByteArray NativeFileName(const QString& text)
{
    if (QtCanName(text))
        return text.toUtf8();
    QByteArray native;
    qsizetype from = 0;  // the start of the plain text since the last escape
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!IsEscape(text[i].unicode()) || (i > 0 && text[i - 1].isHighSurrogate()))
            continue;
        native += QStringView(text).mid(from, i - from).toUtf8();
        native += char(text[i].unicode() - kEscapeBase);
        from = i + 1;
    }
    native += QStringView(text).mid(from).toUtf8();
    return native;
}

QString ShownFileName(const QString& text)
{
    QString shown = text;
    for (qsizetype i = 0; i < shown.size(); ++i)
        if (IsEscape(shown[i].unicode()) && !(i > 0 && shown[i - 1].isHighSurrogate()))
            shown[i] = QChar(QChar::ReplacementCharacter);
    return shown;
}

QString TooLargeReason(qint64 maxBytes)
{
    return QStringLiteral("文件大于 %1，超出了本软件能处理的大小")
        .arg(QLocale().formattedDataSize(maxBytes, 0, QLocale::DataSizeIecFormat));
}

QByteArray ReadFile(const QString& path, QString* why, qint64 maxBytes)
{
    if (why)
        why->clear();
    // Opened by the name's own bytes: QFile would open only names that are UTF-8.
    const int fd = ::open(NativeFileName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = SystemReason(errno);
        return {};
    }
    QByteArray bytes = ReadDescriptor(fd, why, maxBytes);
    ::close(fd);
    return bytes;
}

QByteArray ReadStandardInput(QString* why, qint64 maxBytes)
{
    if (why)
        why->clear();
    return ReadDescriptor(STDIN_FILENO, why, maxBytes);
}

QString WriteFile(const QString& path, const QByteArray& bytes)
{
    if (IsFolder(path))
        return QStringLiteral("是一个文件夹");
    if (!QtCanName(path))
        return WriteNamedByBytes(NativeFileName(path), bytes);
    QSaveFile file(path);
    // Unbuffered, and written until done: Qt's buffered flush takes a short
    // write (a full disk, a file-size limit) for success without a word, and
    // the next write after a short one is what reports the system's reason.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return ChineseReason(file.errorString());
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            const QString why = file.errorString();
            file.cancelWriting();
            return ChineseReason(why);
        }
        done += written;
    }
    if (!file.commit())
        return ChineseReason(file.errorString());
    return {};
}

QString WriteStandardOutput(const QByteArray& bytes)
{
    int error = 0;
    return WriteAll(STDOUT_FILENO, bytes, &error) ? QString() : SystemReason(error);
}

bool FileExists(const QString& path)
{
    struct stat info {};
    return ::lstat(NativeFileName(path).constData(), &info) == 0;
}

bool IsFolder(const QString& path)
{
    struct stat info {};
    return ::stat(NativeFileName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeFolder(const QString& path)
{
    // Each folder from the top down, by the name's own bytes (QDir::mkpath
    // takes names as text).
    const QByteArray native = NativeFileName(path);
    for (qsizetype at = native.indexOf('/', 1); at > 0; at = native.indexOf('/', at + 1))
        ::mkdir(native.left(at).constData(), 0777);
    ::mkdir(native.constData(), 0777);
    return IsFolder(path);
}

QString SystemReason(int errorNumber)
{
    switch (errorNumber) {
    case EPERM: return QStringLiteral("不允许的操作");
    case ENOENT: return QStringLiteral("没有那个文件或目录");
    case EIO: return QStringLiteral("输入/输出错误");
    case ENXIO: return QStringLiteral("没有那个设备或地址");
    case EBADF: return QStringLiteral("错误的文件描述符");
    case EAGAIN: return QStringLiteral("资源暂时不可用");
    case ENOMEM: return QStringLiteral("无法分配内存");
    case EACCES: return QStringLiteral("权限不够");
    case EBUSY: return QStringLiteral("设备或资源忙");
    case EEXIST: return QStringLiteral("文件已存在");
    case EXDEV: return QStringLiteral("无效的跨设备链接");
    case ENODEV: return QStringLiteral("没有那个设备");
    case ENOTDIR: return QStringLiteral("不是目录");
    case EISDIR: return QStringLiteral("是一个目录");
    case EINVAL: return QStringLiteral("无效的参数");
    case ENFILE: return QStringLiteral("系统中打开的文件过多");
    case EMFILE: return QStringLiteral("打开的文件过多");
    case ETXTBSY: return QStringLiteral("文本文件忙");
    case EFBIG: return QStringLiteral("文件过大");
    case ENOSPC: return QStringLiteral("设备上没有空间");
    case ESPIPE: return QStringLiteral("非法 seek 操作");
    case EROFS: return QStringLiteral("只读文件系统");
    case EMLINK: return QStringLiteral("过多的链接");
    case EPIPE: return QStringLiteral("断开的管道");
    case ENAMETOOLONG: return QStringLiteral("文件名过长");
    case ELOOP: return QStringLiteral("符号链接的层数过多");
    case EDQUOT: return QStringLiteral("超出磁盘配额");
    case ESTALE: return QStringLiteral("失效的文件句柄");
    default: return qt_error_string(errorNumber);
    }
}
