#include "ui/files.h"

#include <QFile>
#include <QLocale>
#include <QRandomGenerator>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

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
    const auto tooLarge = [&] {
        return fail(QStringLiteral("文件大于 %1，超出了本软件能处理的大小")
                        .arg(QLocale().formattedDataSize(maxBytes, 0, QLocale::DataSizeIecFormat)));
    };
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

// A file written whole under a temporary name beside its target, not yet
// renamed over it.
struct Written {
    QByteArray temporary, target;
};

// The first steps of QSaveFile's atomic write, by hand on the name's bytes:
// a temporary file beside the target, of the target's permissions when it
// exists (else the usual ones for a new file), written whole, flushed to the
// disk only when `durable`; a link is followed to the file it names, as
// QSaveFile follows it. On failure nothing is left behind.
QString WriteTemporary(QByteArray target, const QByteArray& bytes, bool durable, Written* written)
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
              step(!durable || ::fdatasync(fd) == 0);
    ok = step(::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(temporary.constData());
        return SystemReason(error);
    }
    *written = {temporary, target};
    return {};
}

// The atomic write of WriteFile for a name Qt cannot give the system (one
// that is not UTF-8): QSaveFile's steps by hand, the rename last.
QString WriteNamedByBytes(const QByteArray& target, const QByteArray& bytes)
{
    Written written;
    if (QString why = WriteTemporary(target, bytes, true, &written); !why.isEmpty())
        return why;
    if (::rename(written.temporary.constData(), written.target.constData()) != 0) {
        const int error = errno;
        ::unlink(written.temporary.constData());
        return SystemReason(error);
    }
    return {};
}

// The folder a written file lies in, by the bytes of its (absolute) name.
QByteArray FolderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : path.left(std::max<qsizetype>(slash, 1));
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

namespace {
// The batch whose temporary files a signal that ends the program removes.
std::atomic<std::atomic<const char*>*> g_batchSlots{nullptr};
std::atomic<qsizetype> g_batchSlotCount{0};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_formerActions[std::size(kEndingSignals)];

// Only async-signal-safe calls: unlink, sigaction, raise.
void RemoveTemporariesAndEnd(int signal)
{
    std::atomic<const char*>* names = g_batchSlots.load();
    const qsizetype count = g_batchSlotCount.load();
    for (qsizetype i = 0; names && i < count; ++i)
        if (const char* name = names[i].exchange(nullptr))
            ::unlink(name);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(signal, &plain, nullptr);
    ::raise(signal);
}

QString Renamed(const QByteArray& from, const QByteArray& to, bool replace)
{
    // Without `replace`, a file that appeared since the batch looked stays:
    // the kernel refuses the rename instead of replacing it. A file system
    // that cannot refuse (EINVAL) gets the plain rename.
    if (!replace && ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return {};
    if (!replace && errno == EEXIST)
        return QStringLiteral("文件已存在");
    if ((replace || errno == EINVAL) && ::rename(from.constData(), to.constData()) == 0)
        return {};
    return SystemReason(errno);
}
}  // namespace

FileBatch::FileBatch(qsizetype most, std::chrono::milliseconds wait)
    : wait_(wait), most_(std::max<qsizetype>(most, 0)), slots_(new std::atomic<const char*>[std::size_t(most_)])
{
    for (qsizetype i = 0; i < most_; ++i)
        slots_[i].store(nullptr);
    g_batchSlots.store(slots_.get());
    g_batchSlotCount.store(most_);
    struct sigaction action {};
    action.sa_handler = &RemoveTemporariesAndEnd;
    sigemptyset(&action.sa_mask);
    // A signal the program was started ignoring (SIGHUP under nohup) stays
    // ignored: the batch goes on.
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        if (::sigaction(kEndingSignals[i], nullptr, &g_formerActions[i]) == 0 &&
            g_formerActions[i].sa_handler != SIG_IGN)
            ::sigaction(kEndingSignals[i], &action, nullptr);
}

FileBatch::~FileBatch()
{
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        ::sigaction(kEndingSignals[i], &g_formerActions[i], nullptr);
    g_batchSlotCount.store(0);
    g_batchSlots.store(nullptr);
    for (const Entry& entry : entries_)
        ::unlink(entry.temporary.constData());
    for (const auto& [folder, fd] : folders_)
        ::close(fd);
}

int FileBatch::folderDescriptor(const QByteArray& folder)
{
    // Kept open for the flush of the folder after its renames.
    const auto known = folders_.find(folder);
    if (known != folders_.end())
        return known->second;
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        folders_.emplace(folder, fd);
    return fd;
}

QString FileBatch::add(const QString& path, const QByteArray& bytes, bool replace)
{
    if (IsFolder(path))
        return QStringLiteral("是一个文件夹");
    QByteArray target = NativeFileName(path);
    if (char* real = ::realpath(target.constData(), nullptr)) {
        target = real;
        std::free(real);
    }
    {
        std::lock_guard lock(mutex_);
        if (folderDescriptor(FolderOf(target)) < 0) {
            if (errno != EACCES)
                return SystemReason(errno);
            // A folder one may write into but not read (no r permission)
            // cannot be opened to be synced: its icons are written as
            // WriteFile writes one, each flushed before its rename.
            const QString why = WriteFile(path, bytes);
            if (why.isEmpty())
                ++placedAlone_;
            return why;
        }
    }
    Written written;
    if (QString why = WriteTemporary(target, bytes, false, &written); !why.isEmpty())
        return why;
    std::lock_guard lock(mutex_);
    // The same folder unless a link changed meanwhile.
    if (folderDescriptor(FolderOf(written.target)) < 0) {
        const int error = errno;
        ::unlink(written.temporary.constData());
        return SystemReason(error);
    }
    Entry entry{path, written.temporary, written.target, replace, -1};
    if (used_ < most_) {
        entry.slot = used_++;
        names_.emplace_back(new char[std::size_t(entry.temporary.size()) + 1]);
        std::memcpy(names_.back().get(), entry.temporary.constData(), std::size_t(entry.temporary.size()) + 1);
        slots_[entry.slot].store(names_.back().get());
    }
    if (entries_.empty())
        since_ = std::chrono::steady_clock::now();
    entries_.push_back(std::move(entry));
    return {};
}

FileBatch::Placed FileBatch::placeIfDue()
{
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty() || std::chrono::steady_clock::now() - since_ < wait_)
            return {placedAlone_.exchange(0), {}};
    }
    return place();
}

FileBatch::Placed FileBatch::place()
{
    std::lock_guard placing(placing_);
    std::vector<Entry> entries;
    std::map<QByteArray, int> folders;
    {
        std::lock_guard lock(mutex_);
        entries.swap(entries_);
        folders = folders_;
    }
    Placed placed;
    placed.placed = placedAlone_.exchange(0);
    const auto forget = [this](const Entry& entry) {
        if (entry.slot >= 0)
            slots_[entry.slot].store(nullptr);
    };
    const auto fail = [&](const Entry& entry, const QString& why) {
        ::unlink(entry.temporary.constData());
        forget(entry);
        placed.failed.push_back({entry.path, why});
    };

    // Every temporary file's bytes on the disk (on up to 16 threads), then
    // the renames (on up to 8). The files are flushed each by itself, all at
    // once: a journalling file system commits flushes that wait together in
    // one go, and the batch waits only for its own files. One sync of the
    // whole file system (syncfs) waits for whatever else is being written to
    // the disk too: with another program's 2 GiB waiting to be written, 500
    // icons took 0.70 and 0.75 s that way, against 0.44 and 0.49 s so (as
    // without the other program). A flush that fails renames nothing. A
    // rename over an icon that was there frees the old one's blocks, which on
    // ext4 takes some 90 microseconds an icon, after the folder is unlocked
    // again, so renames on threads of their own overlap too (500 such renames
    // took 37 to 50 ms one after the other here, 11 to 15 ms on eight
    // threads).
    std::vector<int> error(entries.size(), 0);
    std::vector<QString> why(entries.size());
    std::atomic<std::size_t> nextFlush{0}, nextRename{0};
    const auto work = [&](bool flush) {
        auto& next = flush ? nextFlush : nextRename;
        for (std::size_t i; (i = next++) < entries.size();) {
            if (flush) {
                // Either way of opening it flushes it; the one its
                // permissions (those of the icon it replaces) allow.
                int fd = ::open(entries[i].temporary.constData(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 && errno == EACCES)
                    fd = ::open(entries[i].temporary.constData(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || ::fdatasync(fd) != 0)
                    error[i] = errno;
                if (fd >= 0)
                    ::close(fd);
            } else if (error[i] == 0) {
                why[i] = Renamed(entries[i].temporary, entries[i].target, entries[i].replace);
            }
        }
    };
    const std::size_t threads = std::min<std::size_t>(entries.size(), 16);
    for (const bool flush : {true, false}) {
        std::vector<std::thread> helpers;
        try {
            for (std::size_t t = 1; t < (flush ? threads : std::min<std::size_t>(entries.size() / 32, 8)); ++t)
                helpers.emplace_back(work, flush);
        } catch (const std::system_error&) {
            // Fewer threads: those there take the rest.
        }
        work(flush);
        for (std::thread& t : helpers)
            t.join();
    }
    std::map<QByteArray, std::vector<const Entry*>> renamedIn;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (error[i] != 0)
            fail(entry, QStringLiteral("无法写入磁盘：%1").arg(SystemReason(error[i])));
        else if (!why[i].isEmpty())
            fail(entry, why[i]);
        else {
            forget(entry);
            renamedIn[FolderOf(entry.target)].push_back(&entry);
        }
    }
    // The renames on the disk: each folder flushed once.
    for (const auto& [folder, renamed] : renamedIn) {
        if (::fsync(folders.at(folder)) == 0) {
            placed.placed += qsizetype(renamed.size());
            continue;
        }
        const QString why = QStringLiteral("已改名就位，但无法确保写入磁盘：%1").arg(SystemReason(errno));
        for (const Entry* entry : renamed)
            placed.failed.push_back({entry->path, why});
    }
    return placed;
}
