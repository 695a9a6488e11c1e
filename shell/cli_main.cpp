// vantrel-cli: the run without the window (-o, -d, --help, --version), which
// the launcher starts instead of the program proper when the arguments ask
// for icons. It links no widgets and none of the image libraries (every
// picture is decoded by the decoding process), so that it loads a third
// fewer libraries than the program proper. A command line that the launcher
// took for one that writes icons but that opens the window is handed on to
// the program proper unchanged.
#include "picture/decoder_spawn.h"
#include "shell/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const QStringList arguments = ArgumentsOf(argc, argv);
    if (!ReadCommandLine(arguments).opensWindow)
        return RunCommandLine(argc, argv, arguments);
    const std::string program = ProgramFolder() + "/vantrel-app";
    execv(program.c_str(), argv);
    std::fprintf(stderr, "vantrel: %s: %s\n", program.c_str(), std::strerror(errno));
    return 127;
}
