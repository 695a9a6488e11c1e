#include "picture/decoder_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

// The descriptors the decoder is given (decoder_wire.h).
constexpr int kSocketFd = 3;
constexpr int kNotesFd = 4;

bool UnderAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Above the descriptors the decoder is given, so that moving them into place
// never lands a descriptor on itself.
int Raised(int fd)
{
    const int raised = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return raised;
}

}  // namespace

std::string ProgramFolder()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    const std::string self(path, std::size_t(n));
    return self.substr(0, self.rfind('/'));
}

namespace {
// What a decoder is started with: the pair and the pipe (raised, ours and
// theirs), and its environment.
struct Start {
    int error = 0;
    int ours = -1, theirs = -1, notesRead = -1, notesWrite = -1;
    std::vector<std::string> environment;
    std::vector<char*> envp;

    // Under AddressSanitizer the address-space limit cannot hold (the
    // sanitizer maps terabytes of shadow); its own limit on what it allocates
    // stands in, read from its options as the process starts, so it is given
    // here for the most any decode may take (2 GiB).
    Start()
    {
        int pair[2], pipe[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || pipe2(pipe, O_CLOEXEC) != 0) {
            error = errno;
            return;
        }
        ours = Raised(pair[0]), theirs = Raised(pair[1]);
        notesRead = Raised(pipe[0]), notesWrite = Raised(pipe[1]);
        for (char** e = environ; *e; ++e)
            environment.emplace_back(*e);
        if (UnderAddressSanitizer()) {
            std::string options = "ASAN_OPTIONS=";
            for (std::string& e : environment)
                if (e.rfind("ASAN_OPTIONS=", 0) == 0) {
                    options = e + ":";
                    e.clear();
                }
            environment.push_back(options +
                                  "allocator_may_return_null=1:can_use_proc_maps_statm=0:soft_rss_limit_mb=2304");
        }
        for (std::string& e : environment)
            if (!e.empty())
                envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    // The decoder's ends closed here; ours kept when it started.
    SpawnedDecoder started(pid_t pid, int spawnError)
    {
        SpawnedDecoder decoder;
        close(theirs);
        close(notesWrite);
        if (spawnError != 0) {
            close(ours);
            close(notesRead);
            decoder.error = spawnError;
            return decoder;
        }
        fcntl(ours, F_SETFL, O_NONBLOCK);
        fcntl(notesRead, F_SETFL, O_NONBLOCK);
        decoder.pid = pid;
        decoder.socket = ours;
        decoder.notes = notesRead;
        return decoder;
    }
};
}  // namespace

SpawnedDecoder SpawnDecoder(const std::string& program)
{
    Start start;
    if (start.error != 0) {
        SpawnedDecoder decoder;
        decoder.error = start.error;
        return decoder;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // What the libraries print (warnings, a panic's text) would only mix into
    // the program's own messages, which say what happened; and a pipe the
    // program's error output goes to would stay open until the decoder has
    // finished exiting. The sanitizers' reports are kept.
    if (!UnderAddressSanitizer())
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, start.theirs, kSocketFd);
    posix_spawn_file_actions_adddup2(&actions, start.notesWrite, kNotesFd);
    // The decoder starts with default signal handling, whatever the program
    // ignores (a batch ignores SIGPIPE).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, start.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return start.started(pid, error);
}

SpawnedDecoder StartDecoderAhead(const std::string& program)
{
    Start start;
    if (start.error != 0) {
        SpawnedDecoder decoder;
        decoder.error = start.error;
        return decoder;
    }
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        // The child, of a process with one thread: SpawnDecoder's steps by
        // hand, then the decoder in its place.
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (!UnderAddressSanitizer())
            dup2(null, STDERR_FILENO);
        dup2(start.theirs, kSocketFd);
        dup2(start.notesWrite, kNotesFd);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path.c_str(), argv, start.envp.data());
        _exit(127);
    }
    return start.started(pid, pid < 0 ? errno : 0);
}

void HandOn(const SpawnedDecoder& decoder)
{
    if (decoder.pid <= 0)
        return;
    // Kept open across exec().
    fcntl(decoder.socket, F_SETFD, 0);
    fcntl(decoder.notes, F_SETFD, 0);
    const std::string value =
        std::to_string(decoder.pid) + ":" + std::to_string(decoder.socket) + ":" + std::to_string(decoder.notes);
    setenv(kStartedDecoderVariable, value.c_str(), 1);
}

SpawnedDecoder TakeHandedOn()
{
    SpawnedDecoder decoder;
    const char* value = std::getenv(kStartedDecoderVariable);
    if (!value)
        return decoder;
    int pid = -1, socket = -1, notes = -1;
    const bool parsed = std::sscanf(value, "%d:%d:%d", &pid, &socket, &notes) == 3;
    unsetenv(kStartedDecoderVariable);
    // Only a decoder this process started itself, before its exec(): a child
    // of ours that has not ended, with the descriptors it was given.
    int status = 0;
    if (!parsed || pid <= 0 || waitpid(pid, &status, WNOHANG) != 0 || fcntl(socket, F_GETFD) < 0 ||
        fcntl(notes, F_GETFD) < 0)
        return decoder;
    fcntl(socket, F_SETFD, FD_CLOEXEC);
    fcntl(notes, F_SETFD, FD_CLOEXEC);
    decoder.pid = pid;
    decoder.socket = socket;
    decoder.notes = notes;
    return decoder;
}
