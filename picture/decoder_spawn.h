#pragma once
// Starting the decoding process (vantrel-decode), in plain POSIX, so that the
// program's launcher (shell/launcher.cpp), which loads no Qt, can start it
// before the program itself is loaded.
#include <cstdint>
#include <string>

struct SpawnedDecoder {
    int pid = -1;      // -1 when it could not be started
    int socket = -1;   // ours of the pair; the decoder has the other as fd 3
    int notes = -1;    // the read end of the notes pipe; the decoder writes fd 4
    int error = 0;     // errno when it could not be started
};

// The folder of the running program, from /proc/self/exe.
std::string ProgramFolder();

// Starts `program` with the pair and the pipe in place, its standard input,
// output and error output on /dev/null (its error output the program's under
// AddressSanitizer, for the sanitizer's reports). Every descriptor of ours is
// close-on-exec and non-blocking.
SpawnedDecoder SpawnDecoder(const std::string& program);
// The same for a process with a single thread (the launcher), without
// waiting: SpawnDecoder returns once the child has become the decoder, which
// reports an exec() that fails but keeps the caller for most of a
// millisecond, the time of the launcher's whole work. Here the child is
// forked and the caller goes on at once; an exec() that fails ends the child
// (status 127), which the program then does not take as its decoder
// (TakeHandedOn) and starts its own, reporting why that one fails.
SpawnedDecoder StartDecoderAhead(const std::string& program);

// A started decoder handed on across exec() (the launcher to the program), in
// an environment variable: written by the launcher, taken (and removed) by
// the program, which checks that the process is its own child.
inline constexpr const char* kStartedDecoderVariable = "VANTREL_STARTED_DECODER";
void HandOn(const SpawnedDecoder& decoder);
SpawnedDecoder TakeHandedOn();
