// vantrel-decode: decodes one picture file for the program, in a process of
// its own, so that whatever a library does with a hostile file (a crash, an
// abort, a loop, a huge allocation) ends this process and not the window or
// the batch that asked. The program starts it, sends the file's bytes and
// reads back the decoded picture (decoder_wire.h); it is not meant to be run
// by hand.
//
// Its order of work is its protection: it takes the bytes, loads what their
// format will need (libraries and fonts are files), then limits its own
// memory and time and gives up every system call but computing and talking
// to the program (decoder_sandbox.h). Only then does any reader look at the
// bytes.
#include "picture/area_average.h"
#include "picture/avif_reader.h"
#include "picture/decode_control.h"
#include "picture/decoder_sandbox.h"
#include "picture/decoder_wire.h"
#include "picture/gif_reader.h"
#include "picture/heif_reader.h"
#include "picture/bmp_reader.h"
#include "picture/icon_reader.h"
#include "picture/jxl_reader.h"
#include "picture/picture.h"
#include "picture/svg_reader.h"
#include "picture/tiff_reader.h"

#include <fontconfig/fontconfig.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// Every allocation failure is noted to the program the moment it happens,
// from whichever thread: the library that asked may then report an error of
// its own, abort or crash, and the program still says that the picture
// needed more memory than its limit. The C library's own allocator does the
// work; these only watch it. (Under the sanitizers the sanitizer owns the
// allocator; under AddressSanitizer its own RSS limit stands in.)
namespace {
std::atomic<bool> g_outOfMemoryNoted{false};
void NoteOutOfMemory()
{
    if (g_outOfMemoryNoted.exchange(true))
        return;
    const wire::Note note{wire::Note::OutOfMemory, 0};
    // A failed write is harmless: the note is only ever a better message.
    [[maybe_unused]] const ssize_t written = write(wire::kNotesFd, &note, sizeof note);
}

// A library that aborts may have met the limit where no allocation watched
// it (a thread's stack that could not be mapped): if not even a few
// megabytes of address space are left, that is what happened.
void NoteIfAddressSpaceRanOut(int signal)
{
    void* probe = mmap(nullptr, std::size_t(16) << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED)
        NoteOutOfMemory();
    else
        munmap(probe, std::size_t(16) << 20);
    ::signal(signal, SIG_DFL);
    raise(signal);
}
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !(defined(__has_feature) && (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer)))
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
void* Watched(void* p, size_t size)
{
    if (!p && size)
        NoteOutOfMemory();
    return p;
}
}  // namespace

extern "C" {
void* malloc(size_t size) { return Watched(__libc_malloc(size), size); }
void* calloc(size_t count, size_t size) { return Watched(__libc_calloc(count, size), count * size); }
void* realloc(void* p, size_t size) { return Watched(__libc_realloc(p, size), size); }
void* memalign(size_t alignment, size_t size) { return Watched(__libc_memalign(alignment, size), size); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)))
        return EINVAL;
    void* p = memalign(alignment, size);
    if (!p && size)
        return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

// A thread that cannot be started is memory that could not be had too: the
// address-space limit leaves no room for its stack. Not every library
// survives it: libde265 (beneath libheif) then waits for ever for the worker
// it could not start. So the decode ends there, as out of memory, the moment
// it happens. (The sanitizers own pthread_create, as they own malloc.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !(defined(__has_feature) && (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer)))
namespace {
using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
// Looked up once, before the sandbox; nothing creates a thread before main.
CreateThread RealCreateThread()
{
    static const auto real = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    const CreateThread real = RealCreateThread();
    if (!real)
        return EAGAIN;
    const int error = real(thread, attr, start, arg);
    if (error == EAGAIN || error == ENOMEM) {
        NoteOutOfMemory();
        _exit(4);
    }
    return error;
}
#define VANTREL_WATCHES_THREADS 1
#endif

namespace {

bool WriteAll(int fd, const void* from, std::size_t size)
{
    const auto* p = static_cast<const char*>(from);
    while (size) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

void NoteProgress(DecodeControl& control)
{
    // A progress bar needs no more than a few notes a second; more would
    // only wake the program.
    static auto last = std::chrono::steady_clock::time_point();
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(wire::kProgressMs))
        return;
    last = now;
    const wire::Note note{wire::Note::Progress, control.done.load(std::memory_order_relaxed)};
    // The notes pipe does not block: a note the program has not read yet is
    // dropped rather than stalling the decode.
    [[maybe_unused]] const ssize_t written = write(wire::kNotesFd, &note, sizeof note);
}

// Qt finds its image-format plugins by listing a folder and opening each
// plugin: done once, now, for the formats whose rarer variants its readers
// take (reader.h, ReadWithQt).
void LoadQtReaders()
{
    for (const char* format : {"bmp", "gif", "tiff"}) {
        QBuffer empty;
        empty.open(QIODevice::ReadOnly);
        QImageReader(&empty, format).canRead();
    }
}

// librsvg, and cairo, Pango, fontconfig and GdkPixbuf beneath it, open
// libraries, fonts and image loaders when first used. A small drawing with
// text of every generic family, Chinese text, and embedded PNG, JPEG and GIF
// pictures makes them load all that now; a drawing that needs a font not
// loaded here is drawn with one that is.
void LoadSvgReader()
{
    const auto embedded = [](const char* format) {
        QImage pixel(1, 1, QImage::Format_RGB32);
        pixel.fill(Qt::gray);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        pixel.save(&buffer, format);
        return bytes.toBase64();
    };
    const QByteArray drawing =
        "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64'>"
        "<text x='1' y='10' font-family='sans-serif'>Ag 图</text>"
        "<text x='1' y='20' font-family='serif' font-weight='bold'>Ag 图</text>"
        "<text x='1' y='30' font-family='monospace' font-style='italic'>Ag 图</text>"
        "<image x='0' y='40' width='8' height='8' href='data:image/png;base64," +
        embedded("png") +
        "'/>"
        "<image x='10' y='40' width='8' height='8' href='data:image/jpeg;base64," +
        embedded("jpeg") +
        "'/>"
        "<image x='20' y='40' width='8' height='8' "
        "href='data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7'/>"
        "</svg>";
    DecodePicture(drawing);
}

// Where the fonts a drawing's text may still need lie: fontconfig's font
// folders and caches. It is told not to look for new fonts while it decodes.
std::vector<std::string> FontFolders()
{
    std::vector<std::string> folders;
    FcConfig* config = FcConfigGetCurrent();
    FcConfigSetRescanInterval(config, 0);
    for (FcStrList* list : {FcConfigGetFontDirs(config), FcConfigGetCacheDirs(config)}) {
        while (const FcChar8* folder = FcStrListNext(list))
            folders.emplace_back(reinterpret_cast<const char*>(folder));
        FcStrListDone(list);
    }
    return folders;
}

[[noreturn]] void Fail() { _exit(3); }

}  // namespace

int main()
{
    // Each thread that allocates would otherwise reserve an arena of its own
    // (64 MiB of address space each): librsvg's filters run on a thread for
    // every core, which took a gibibyte of the memory limit in reservations
    // alone.
    mallopt(M_ARENA_MAX, 2);
#ifdef VANTREL_WATCHES_THREADS
    RealCreateThread();
#endif
    // Ends with the program, whatever happens to it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        Fail();
    fcntl(wire::kNotesFd, F_SETFL, fcntl(wire::kNotesFd, F_GETFL) | O_NONBLOCK);
    // Work that needs no bytes, done while the program is still starting (a
    // decoder the launcher started is ready about a millisecond before the
    // program sends the file): the sRGB tables every 8-bit picture's averages
    // use (built on first use, about a thousand power functions) and the
    // filter of system calls that every picture but a drawing gets
    // (decoder_sandbox.h).
    srgb::Linear8();
    srgb::Encode8(0.5);
    sandbox::PrepareSystemCalls(false);

    // The file's bytes, mapped from the memory file the program made of them.
    wire::Request request;
    int file = -1;
    struct stat status{};
    if (!wire::ReceiveRequest(wire::kSocketFd, request, file) || file < 0 || fstat(file, &status) != 0 ||
        std::uint64_t(status.st_size) != request.fileBytes || request.fileBytes > std::uint64_t(kMaxPictureFileBytes))
        Fail();
    const void* mapped = request.fileBytes ? mmap(nullptr, request.fileBytes, PROT_READ, MAP_PRIVATE, file, 0) : nullptr;
    if (mapped == MAP_FAILED)
        Fail();
    close(file);
    const QByteArray bytes =
        QByteArray::fromRawData(static_cast<const char*>(mapped), qsizetype(request.fileBytes));

    // What the format needs from files, before files are out of reach.
    // The kernel's limit stands in for Qt's own allocation limit.
    QImageReader::setAllocationLimit(0);
    const bool drawing = LooksLikeSvg(bytes);
    if (drawing)
        LoadSvgReader();
    else if (LooksLikeBmp(bytes) || LooksLikeGif(bytes) || LooksLikeTiff(bytes) || LooksLikeIco(bytes) ||
             LooksLikeCur(bytes))
        LoadQtReaders();
    // libavif, libheif and libjxl are libraries to load, with the codecs
    // they link (dav1d, aom, libde265); heif_init reads libheif's plugin
    // folder. A library that cannot be loaded is the reader's to report.
    else if (LooksLikeAvif(bytes))
        LoadAvifLibrary();
    else if (LooksLikeHeic(bytes))
        LoadHeifLibrary();
    else if (LooksLikeJxl(bytes))
        LoadJxlLibrary();

    // A drawing may go on reading fonts, where the kernel can keep it to them.
    if (!sandbox::Enter(request.memoryBytes, request.cpuSeconds, drawing ? FontFolders() : std::vector<std::string>{}))
        Fail();

    std::optional<DecodeOptions> asked = wire::OptionsOf(request);
    if (!asked)
        Fail();
    DecodeOptions options = *asked;
    ::signal(SIGABRT, &NoteIfAddressSpaceRanOut);
    DecodeControl control;
    if (request.flags & wire::kWantsProgress)
        control.onProgress = &NoteProgress;
    options.control = &control;
    QByteArray answer;
    try {
        answer = wire::Encode(DecodePicture(bytes, options));
    } catch (const std::bad_alloc&) {
        _exit(4);
    }
    const std::uint64_t size = std::uint64_t(answer.size());
    if (!WriteAll(wire::kSocketFd, &size, sizeof size) ||
        !WriteAll(wire::kSocketFd, answer.constData(), std::size_t(answer.size())))
        Fail();
    // Nothing to clean up: the process ends here.
    _exit(0);
}
