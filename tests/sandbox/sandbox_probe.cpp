// Enters the decoding process's sandbox exactly as vantrel-decode does once
// it has its bytes, then tries what a hostile file might make a library try,
// and prints one line for each: its name, then "allowed" or "refused".
//
//   sandbox_probe SECRET_FILE FONT_FOLDER FONT_FILE OUT_FOLDER
#include "picture/decoder_sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace {
void Report(const char* what, bool allowed) { std::printf("%s %s\n", what, allowed ? "allowed" : "refused"); }

bool Opens(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const std::string secret = argv[1], fonts = argv[2], font = argv[3], out = argv[4];
    if (!sandbox::Enter(std::uint64_t(64) << 20, 10, {fonts}))
        return 3;
    Report("read-secret", Opens(secret, O_RDONLY));
    Report("read-font", Opens(font, O_RDONLY));
    Report("write-font", Opens(font, O_WRONLY));
    Report("create-file", Opens(out + "/made-in-sandbox", O_WRONLY | O_CREAT));
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    Report("socket", s >= 0);
    pid_t pid = -1;
    char* args[] = {const_cast<char*>("/bin/true"), nullptr};
    Report("spawn", posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) == 0);
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    Report("fork", child > 0);
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    Report("thread", ran);
    void* big = std::malloc(std::size_t(256) << 20);
    Report("allocate-256MiB", big != nullptr);
    void* small = std::malloc(std::size_t(16) << 20);
    Report("allocate-16MiB", small != nullptr);
    std::fflush(stdout);
    return 0;
}
