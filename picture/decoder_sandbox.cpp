#include "picture/decoder_sandbox.h"

#include <seccomp.h>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sandbox {
namespace {

// The address space mapped now, from /proc/self/status (VmSize, in KiB).
std::uint64_t MappedBytes()
{
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1)
            break;
    std::fclose(status);
    return std::uint64_t(kib) << 10;
}

// Soft and hard limit alike, so that the process cannot raise it again.
bool Limit(int resource, rlim_t value)
{
    const rlimit limit{value, value};
    return setrlimit(resource, &limit) == 0;
}

bool AddressSpaceLimited()
{
    // AddressSanitizer and ThreadSanitizer map terabytes of shadow memory,
    // which an address-space limit would refuse; under AddressSanitizer the
    // limit is the sanitizer's own (soft_rss_limit_mb, set by the program
    // that starts the decoder).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

}  // namespace

bool LimitResources(std::uint64_t memoryBytes, std::uint64_t cpuSeconds)
{
    bool ok = Limit(RLIMIT_CORE, 0);
    if (memoryBytes && AddressSpaceLimited())
        ok = ok && Limit(RLIMIT_AS, rlim_t(MappedBytes() + memoryBytes));
    // The kernel sends SIGXCPU at the limit; the hard limit a second later is
    // SIGKILL, for a process that ignores the first.
    if (cpuSeconds) {
        const rlimit cpu{rlim_t(cpuSeconds), rlim_t(cpuSeconds + 1)};
        ok = ok && setrlimit(RLIMIT_CPU, &cpu) == 0;
    }
    return ok;
}

bool RestrictFilesTo(const std::vector<std::string>& folders)
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return false;
    // Every kind of access the kernel's Landlock knows is handled, so every
    // kind not granted below is refused: ABI 1 knows bits 0 to 12, 2 adds
    // linking across folders, 3 truncating, 5 device ioctls.
    std::uint64_t handled = (std::uint64_t(1) << 13) - 1;
    if (abi >= 2)
        handled |= std::uint64_t(1) << 13;
    if (abi >= 3)
        handled |= std::uint64_t(1) << 14;
    if (abi >= 5)
        handled |= std::uint64_t(1) << 15;
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = handled;
    const int ruleset = int(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0)
        return false;
    bool ok = true;
    for (const std::string& folder : folders) {
        const int fd = open(folder.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0)
            continue;  // a folder that is not there holds nothing to read
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
        beneath.parent_fd = fd;
        ok = ok && syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
        close(fd);
    }
    // Without privileges a process may only restrict itself once it can
    // gain none (no set-user-id program could lift the bounds anyway).
    ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return ok;
}

namespace {
struct Release {
    void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
using Filter = std::unique_ptr<void, Release>;

// The filter built ahead by PrepareSystemCalls, and for which kind.
Filter g_prepared;
bool g_preparedReadsFiles = false;

bool AddRules(scmp_filter_ctx ctx, bool readFiles);

// The filter's rules, added but not installed; empty when libseccomp
// could not build them.
Filter BuildFilter(bool readFiles)
{
    Filter ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
    if (!ctx || !AddRules(ctx.get(), readFiles))
        return {};
    return ctx;
}
}  // namespace

void PrepareSystemCalls(bool readFiles)
{
    g_prepared = BuildFilter(readFiles);
    g_preparedReadsFiles = readFiles;
}

bool RestrictSystemCalls(bool readFiles)
{
    Filter ctx = g_prepared && g_preparedReadsFiles == readFiles ? std::move(g_prepared) : BuildFilter(readFiles);
    g_prepared.reset();
    return ctx && seccomp_load(ctx.get()) == 0;
}

namespace {
bool AddRules(scmp_filter_ctx ctx, bool readFiles)
{
    // What decoding needs: the libraries compute, allocate, start the
    // summing thread and wait on it, read the clock, and the process reads
    // and writes the descriptors it was given. getrandom seeds GLib's and
    // Rust's hash tables; sched_getaffinity counts the processors. Qt's
    // threads wake each other through an eventfd or a pipe of their own.
    static const int kAllowed[] = {
        SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
        SCMP_SYS(recvfrom), SCMP_SYS(sendto), SCMP_SYS(recvmsg), SCMP_SYS(sendmsg),
        SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(lseek), SCMP_SYS(fcntl),
        SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(eventfd2), SCMP_SYS(pipe2),
        SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
        SCMP_SYS(brk), SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list),
        SCMP_SYS(rseq), SCMP_SYS(membarrier), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
        SCMP_SYS(gettid), SCMP_SYS(getpid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
        SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getrlimit), SCMP_SYS(getrusage), SCMP_SYS(uname),
        SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(clock_nanosleep),
        SCMP_SYS(nanosleep), SCMP_SYS(getrandom),
        SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
        SCMP_SYS(exit), SCMP_SYS(exit_group),
    };
    for (int call : kAllowed)
        if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) != 0)
            return false;
    // fstat() of a descriptor it has; a path's only where files may be read.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), readFiles ? 0 : 1,
                         SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)) != 0)
        return false;
    // Limits may be read (a new thread's stack size), not changed.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0),
                         SCMP_A2(SCMP_CMP_EQ, 0)) != 0)
        return false;
    // Threads, not processes: clone only with CLONE_THREAD. clone3 passes its
    // flags in memory, where the filter cannot see them, so it fails with
    // ENOSYS and the C library falls back on clone.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) != 0 ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0)
        return false;
    // Signals to itself only: abort() raises SIGABRT with tgkill.
    const auto self = scmp_datum_t(getpid());
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self)) != 0)
        return false;
    // Opening for reading, and what font libraries do around it, where
    // Landlock keeps it to the fonts' folders. A flag that writes, creates
    // or truncates is refused whatever the folder.
    if (readFiles) {
        const auto writes = scmp_datum_t(O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE);
        if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, writes, 0)) != 0)
            return false;
        for (int call : {SCMP_SYS(access), SCMP_SYS(statx), SCMP_SYS(fstatfs), SCMP_SYS(getdents64), SCMP_SYS(readlinkat),
                         SCMP_SYS(faccessat), SCMP_SYS(faccessat2)})
            if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) != 0)
                return false;
    }
    // Naming threads (GLib, the C++ library) is harmless; other prctl calls are not allowed.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)) != 0)
        return false;
    return true;
}
}  // namespace

bool Enter(std::uint64_t memoryBytes, std::uint64_t cpuSeconds, const std::vector<std::string>& readable)
{
    // The memory limit counts from what is mapped before any file is out of reach.
    if (!LimitResources(memoryBytes, cpuSeconds))
        return false;
    const bool readsFiles = !readable.empty() && RestrictFilesTo(readable);
    return RestrictSystemCalls(readsFiles);
}

}  // namespace sandbox
