#include "picture/decoder_process.h"

#include "picture/decode_control.h"
#include "picture/decoder_spawn.h"
#include "picture/decoder_wire.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>


namespace {

using Clock = std::chrono::steady_clock;

// How often a decode waiting on its process looks at 取消.
constexpr int kPollMs = 20;

std::atomic<int> g_live{0};
std::mutex g_programMutex;
QString g_program;

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

Picture Failed(DecodeFailure failure, const QString& why)
{
    Picture picture;
    picture.failure = failure;
    picture.error = why;
    return picture;
}

QString MiB(std::int64_t bytes) { return QString::number(bytes >> 20); }

}  // namespace

std::int64_t AvailableMemory()
{
    std::int64_t bytes = std::int64_t(4) << 30;
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "re")) {
        char line[128];
        long long kib = 0;
        while (std::fgets(line, sizeof line, meminfo))
            if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1) {
                bytes = std::int64_t(kib) << 10;
                break;
            }
        std::fclose(meminfo);
    }
    return bytes;
}

std::int64_t DefaultMemoryLimit()
{
    return std::clamp(AvailableMemory() / 5 * 4, std::int64_t(1) << 30, std::int64_t(2) << 30);
}

void SetDecoderProgram(const QString& path)
{
    std::lock_guard lock(g_programMutex);
    g_program = path;
}

QString DecoderProgram()
{
    {
        std::lock_guard lock(g_programMutex);
        if (!g_program.isEmpty())
            return g_program;
    }
    // The running program's folder, from the kernel: this may run before
    // there is an application object to ask.
    const QString here = QFile::decodeName(QByteArray::fromStdString(ProgramFolder()));
    const QString beside = here + QStringLiteral("/vantrel-decode");
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QDir::cleanPath(here + QStringLiteral("/../libexec/vantrel/vantrel-decode"));
}

struct DecoderProcess::Running {
    pid_t pid = -1;
    int spawnError = 0;
    Fd socket;  // ours of the pair
    Fd notes;   // the pipe's read end
    bool reaped = false;
    int status = 0;

    void kill()
    {
        if (pid > 0 && !reaped)
            ::kill(pid, SIGKILL);
    }
    void spawn();
    void adopt(const SpawnedDecoder& decoder);
    ~Running()
    {
        kill();
        reap();
    }
    void reap()
    {
        if (pid <= 0 || reaped)
            return;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        --g_live;
    }
    // Ends a decoder that has answered, or is no longer wanted, without
    // waiting for its exit, which takes the kernel a few milliseconds or,
    // for a large picture, tens (unmapping its memory): it is waited for at
    // the next decode, or by the end of the program.
    void leave();
};

namespace {
std::mutex g_finishingMutex;
std::vector<pid_t> g_finishing;

void ReapFinished(bool wait)
{
    std::lock_guard lock(g_finishingMutex);
    std::erase_if(g_finishing, [wait](pid_t pid) {
        int status;
        return waitpid(pid, &status, wait ? 0 : WNOHANG) != 0;
    });
}
}  // namespace

void WaitForEndedDecoders() { ReapFinished(true); }

void DecoderProcess::Running::leave()
{
    if (pid <= 0 || reaped)
        return;
    // Its answer is in: whatever it does now it does for nothing.
    ::kill(pid, SIGKILL);
    reaped = true;
    --g_live;
    std::lock_guard lock(g_finishingMutex);
    g_finishing.push_back(pid);
}

namespace {
std::mutex g_prestartedMutex;
std::unique_ptr<DecoderProcess::Running> g_prestarted;
}  // namespace

void PrestartDecoder()
{
    auto running = std::make_unique<DecoderProcess::Running>();
    // The launcher may have started one already (shell/launcher.cpp).
    const SpawnedDecoder handedOn = TakeHandedOn();
    if (handedOn.pid > 0)
        running->adopt(handedOn);
    else
        running->spawn();
    std::lock_guard lock(g_prestartedMutex);
    g_prestarted = std::move(running);
}

DecoderProcess::DecoderProcess()
{
    ReapFinished(false);
    {
        std::lock_guard lock(g_prestartedMutex);
        running_ = std::move(g_prestarted);
    }
    if (!running_) {
        running_ = std::make_unique<Running>();
        running_->spawn();
    }
}

void DecoderProcess::Running::spawn() { adopt(SpawnDecoder(QFile::encodeName(DecoderProgram()).toStdString())); }

void DecoderProcess::Running::adopt(const SpawnedDecoder& decoder)
{
    spawnError = decoder.error;
    if (decoder.pid <= 0)
        return;
    pid = decoder.pid;
    socket = Fd(decoder.socket);
    notes = Fd(decoder.notes);
    ++g_live;
}

DecoderProcess::~DecoderProcess() = default;

namespace {
// When the file was last written to, in nanoseconds; -1 when it cannot be said.
std::int64_t ModifiedAt(int fd, std::int64_t* size = nullptr)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return -1;
    if (size)
        *size = info.st_size;
    return std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}
}  // namespace

SealedPicture::SealedPicture(int fd, std::int64_t size, bool leased)
    : fd_(fd), size_(size), leased_(leased), modified_(leased ? ModifiedAt(fd) : 0)
{
}

bool SealedPicture::changed() const
{
    if (!leased_ || fd_ < 0)
        return false;
    std::int64_t size = 0;
    const std::int64_t modified = ModifiedAt(fd_, &size);
    return modified < 0 || modified != modified_ || size != size_;
}

SealedPicture::~SealedPicture()
{
    if (fd_ < 0)
        return;
    if (leased_)
        fcntl(fd_, F_SETLEASE, F_UNLCK);
    close(fd_);
}

SealedPicture::SealedPicture(SealedPicture&& other) noexcept
    : fd_(other.fd_), size_(other.size_), leased_(other.leased_), modified_(other.modified_)
{
    other.fd_ = -1;
}

SealedPicture& SealedPicture::operator=(SealedPicture&& other) noexcept
{
    std::swap(fd_, other.fd_);
    std::swap(size_, other.size_);
    std::swap(leased_, other.leased_);
    std::swap(modified_, other.modified_);
    return *this;
}

// A read lease on `source` (open for reading only), taken before its size is
// read: from then on no one can open the file for writing or truncate it (the
// kernel holds them until the lease is given back, at most the system's
// lease-break time, 45 s by default), so the bytes the decoder maps are the
// bytes it decodes. The lease fails, and the file is copied instead, where
// someone has it open for writing, where it is not this user's, and on file
// systems without leases. A writer that waits is told to this process by a
// signal whose default is to be ignored (SIGURG, not SIGIO, which would end
// it).
SealedPicture SealedPicture::Leased(int source, std::int64_t maxBytes, bool* tooLarge)
{
    if (fcntl(source, F_SETSIG, SIGURG) != 0 || fcntl(source, F_SETLEASE, F_RDLCK) != 0)
        return {};
    struct stat info {};
    const int own = fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (own < 0 || fstat(own, &info) != 0 || info.st_size <= 0) {
        fcntl(source, F_SETLEASE, F_UNLCK);
        if (own >= 0)
            close(own);
        return {};
    }
    SealedPicture file(own, info.st_size, true);
    if (maxBytes >= 0 && info.st_size > maxBytes) {
        *tooLarge = true;
        return {};
    }
    return file;
}

SealedPicture SealedPicture::Sealed(int fd, std::int64_t size)
{
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(fd);
        return {};
    }
    return SealedPicture(fd, size);
}

SealedPicture SealedPicture::FromDescriptor(int source, std::int64_t maxBytes, int* error, bool* tooLarge)
{
    *error = 0;
    *tooLarge = false;
    struct stat info {};
    if (fstat(source, &info) != 0) {
        *error = errno;
        return {};
    }
    if (S_ISREG(info.st_mode) && maxBytes >= 0 && info.st_size > maxBytes) {
        *tooLarge = true;
        return {};
    }
    if (S_ISREG(info.st_mode) && (fcntl(source, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        SealedPicture leased = Leased(source, maxBytes, tooLarge);
        if (!leased.isNull() || *tooLarge)
            return leased;
    }
    const int fd = memfd_create("vantrel-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        *error = errno;
        return {};
    }
    auto fail = [&](int e) {
        *error = e;
        close(fd);
        return SealedPicture();
    };
    // To the end of the file, not to its stated size: a file that grows is
    // read whole, and one the system states no size for (under /proc) too.
    // Up to one byte past the limit, to tell a file that is larger.
    constexpr std::size_t kPart = std::size_t(16) << 20;
    std::int64_t done = 0;
    bool copyHere = !S_ISREG(info.st_mode);
    std::vector<char> buffer;
    for (;;) {
        const std::size_t part =
            maxBytes >= 0 ? std::size_t(std::min<std::int64_t>(kPart, maxBytes + 1 - done)) : kPart;
        ssize_t n = 0;
        if (!copyHere) {
            n = sendfile(fd, source, nullptr, part);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
                copyHere = true;  // a descriptor sendfile cannot read from
                continue;
            }
        } else {
            buffer.resize(std::max<std::size_t>(buffer.size(), std::min<std::size_t>(part, std::size_t(1) << 20)));
            n = read(source, buffer.data(), std::min(part, buffer.size()));
            for (ssize_t written = 0; n > 0 && written < n;) {
                const ssize_t w = write(fd, buffer.data() + written, std::size_t(n - written));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return fail(w < 0 ? errno : ENOSPC);
                written += w;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        done += n;
        if (maxBytes >= 0 && done > maxBytes) {
            close(fd);
            *tooLarge = true;
            return {};
        }
    }
    SealedPicture sealed = Sealed(fd, done);
    if (sealed.isNull())
        *error = errno;
    return sealed;
}

// A large file takes a while to copy: 取消 is looked at between parts.
SealedPicture SealedPicture::FromBytes(const QByteArray& bytes, const DecodeControl* control)
{
    const int fd = memfd_create("vantrel-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return {};
    for (qsizetype written = 0; written < bytes.size();) {
        if (control && control->cancel.load()) {
            close(fd);
            return {};
        }
        const ssize_t n = write(fd, bytes.constData() + written,
                                std::size_t(std::min<qsizetype>(bytes.size() - written, qsizetype(16) << 20)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return {};
        }
        written += n;
    }
    return Sealed(fd, bytes.size());
}

Picture DecoderProcess::decode(const QByteArray& bytes, const DecodeOptions& options, const DecodeLimits& limits)
{
    if (running_->pid <= 0)
        return decode(SealedPicture(), options, limits);
    const SealedPicture file = SealedPicture::FromBytes(bytes, options.control);
    if (options.control && options.control->cancel.load())
        return Failed(DecodeFailure::Cancelled, QStringLiteral("已取消"));
    return decode(file, options, limits);
}

Picture DecoderProcess::decode(const SealedPicture& file, const DecodeOptions& options, const DecodeLimits& limits)
{
    DecodeControl* const control = options.control;
    Running& r = *running_;
    if (r.pid <= 0)
        return Failed(DecodeFailure::Crashed, QStringLiteral("解码程序无法启动（%1）").arg(QString::fromLocal8Bit(std::strerror(r.spawnError))));

    const std::int64_t memory = limits.memoryBytes > 0 ? limits.memoryBytes : DefaultMemoryLimit();
    wire::Request request;
    request.memoryBytes = std::uint64_t(memory);
    request.cpuSeconds = std::uint64_t(std::max(limits.timeSeconds, 0));
    request.fileBytes = std::uint64_t(file.size());
    request.flags = control ? wire::kWantsProgress : 0;
    wire::PutOptions(request, options);
    const auto deadline = limits.timeSeconds > 0 ? Clock::now() + std::chrono::seconds(limits.timeSeconds)
                                                 : Clock::time_point::max();

    // The file goes in memory of its own, which the decoder maps: no copy
    // through the socket, and its pages are the decoder's without faulting
    // them in one by one. What comes back: the picture's size, then the
    // picture.
    if (control && control->cancel.load())
        return Failed(DecodeFailure::Cancelled, QStringLiteral("已取消"));
    if (file.isNull() || !wire::SendRequest(r.socket.fd, request, file.fd()))
        return Failed(DecodeFailure::Crashed, QStringLiteral("解码程序无法启动（%1）").arg(QString::fromLocal8Bit(std::strerror(errno))));
    std::uint64_t answerSize = 0;
    std::size_t sizeRead = 0;
    QByteArray answer;
    qsizetype answerRead = 0;
    bool outOfMemory = false, cancelled = false, timedOut = false, complete = false, malformed = false;

    const auto readNotes = [&] {
        wire::Note notes[64];
        for (;;) {
            const ssize_t n = read(r.notes.fd, notes, sizeof notes);
            if (n <= 0)
                return;
            for (ssize_t i = 0; i < n / ssize_t(sizeof(wire::Note)); ++i) {
                if (notes[i].kind == wire::Note::OutOfMemory)
                    outOfMemory = true;
                else if (notes[i].kind == wire::Note::Progress && control)
                    control->done.store(std::clamp(notes[i].value, control->done.load(), int(DecodeControl::kWhole)));
            }
        }
    };

    for (;;) {
        if (control && control->cancel.load()) {
            cancelled = true;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {{r.socket.fd, POLLIN, 0}, {r.notes.fd, POLLIN, 0}};
        const auto wait = std::min<std::int64_t>(
            kPollMs, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        if (poll(fds, 2, int(wait)) < 0 && errno != EINTR)
            break;
        readNotes();
        if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP)))
            continue;
        ssize_t n;
        if (sizeRead < sizeof answerSize) {
            n = recv(r.socket.fd, reinterpret_cast<char*>(&answerSize) + sizeRead, sizeof answerSize - sizeRead, 0);
            if (n > 0 && (sizeRead += std::size_t(n)) == sizeof answerSize) {
                if (answerSize > std::uint64_t(wire::kMaxPictureBytes)) {
                    malformed = true;
                    break;
                }
                answer.resize(qsizetype(answerSize));
            }
        } else {
            n = recv(r.socket.fd, answer.data() + answerRead, std::size_t(answer.size() - answerRead), 0);
            if (n > 0)
                answerRead += n;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (sizeRead == sizeof answerSize && answerRead == answer.size()) {
            complete = true;
            break;
        }
        if (n <= 0)
            break;  // the decoder ended before its answer
    }

    // Done with the process either way: it has answered and is ending, or it
    // is to end now, and then what ended it is read from its status.
    // One that was cancelled is ended the same way: nothing of it runs on,
    // and what it ended of is not asked.
    readNotes();
    if (complete || cancelled) {
        r.leave();
    } else {
        r.kill();
        r.reap();
    }

    const QString overMemory = QStringLiteral("所需内存超过上限（%1 MiB）").arg(MiB(memory));
    if (complete) {
        if (std::optional<Picture> picture = wire::Decode(answer)) {
            // A reader that met a failed allocation and said so: the limit
            // is what it met.
            if (picture->isNull() && (outOfMemory || picture->failure == DecodeFailure::OutOfMemory))
                return Failed(DecodeFailure::OutOfMemory, overMemory);
            return *std::move(picture);
        }
        malformed = true;
    }
    if (cancelled)
        return Failed(DecodeFailure::Cancelled, QStringLiteral("已取消"));
    const bool killedByCpuLimit = WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGXCPU;
    if (timedOut || (killedByCpuLimit && limits.timeSeconds > 0))
        return Failed(DecodeFailure::TimedOut, QStringLiteral("解码超过时间上限（%1 秒）").arg(limits.timeSeconds));
    // Exit status 4: the decoder's own allocation failed.
    if (outOfMemory || (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 4))
        return Failed(DecodeFailure::OutOfMemory, overMemory);
    if (malformed)
        return Failed(DecodeFailure::Crashed, QStringLiteral("解码时出错（解码程序的回答无法识别）"));
    if (WIFSIGNALED(r.status))
        return Failed(DecodeFailure::Crashed,
                      QStringLiteral("解码时出错（解码程序因信号 %1 结束）").arg(QString::fromLatin1(sigabbrev_np(WTERMSIG(r.status)) ? sigabbrev_np(WTERMSIG(r.status)) : "?").prepend(QStringLiteral("SIG"))));
    return Failed(DecodeFailure::Crashed, QStringLiteral("解码时出错"));
}

int LiveDecoderProcesses() { return g_live.load(); }

Picture DecodeIsolated(const QByteArray& bytes, const DecodeOptions& options, const DecodeLimits& limits)
{
    return DecoderProcess().decode(bytes, options, limits);
}
