// vantrel: where the program starts. It loads no Qt: a run that writes icons
// (-o, -d) needs a decoding process at once, and starting it here, before the
// program proper is loaded, lets the two load their libraries (Qt and the
// image libraries, a few milliseconds each) side by side. Then the program
// proper, vantrel-app, or for such a run vantrel-cli, the command line
// alone, takes this process's place with the same arguments and hands the
// started decoder on (picture/decoder_spawn.h).
#include "picture/decoder_spawn.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
// Whether the arguments ask for icons to be written without the window. A
// wrong guess costs one decoding process, which ends with the program.
bool WritesIcons(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        for (const char* option : {"-o", "--output", "-d", "--dir", "-output", "-dir"}) {
            const std::size_t n = std::strlen(option);
            if (std::strncmp(argv[i], option, n) == 0 && (argv[i][n] == '\0' || argv[i][n] == '='))
                return true;
        }
    return false;
}

// Beside this program (the build), or where the package installs it.
std::string Installed(const std::string& name)
{
    const std::string here = ProgramFolder();
    const std::string beside = here + "/" + name;
    if (access(beside.c_str(), X_OK) == 0)
        return beside;
    return here + "/../libexec/vantrel/" + name;
}
}  // namespace

int main(int argc, char** argv)
{
    // A run that writes icons takes the command line's own program, which
    // loads no widgets (cli_main.cpp); it hands a command line that opens
    // the window on to the program proper.
    const bool writes = WritesIcons(argc, argv);
    if (writes)
        HandOn(StartDecoderAhead(Installed("vantrel-decode")));
    const std::string program = Installed(writes ? "vantrel-cli" : "vantrel-app");
    execv(program.c_str(), argv);
    std::fprintf(stderr, "vantrel: %s: %s\n", program.c_str(), std::strerror(errno));
    return 127;
}
