#pragma once
// The bounds the kernel holds the decoding process to, once it has the file's
// bytes and has loaded what its format needs (decoder_main.cpp).
#include <cstdint>
#include <string>
#include <vector>

namespace sandbox {

// From now on the process may allocate at most `memoryBytes` more address
// space than it holds (none more where 0) and use at most `cpuSeconds` of
// processor time (unbounded where 0); neither can be raised again. No core
// file is written. False when the kernel refused.
bool LimitResources(std::uint64_t memoryBytes, std::uint64_t cpuSeconds);

// The files the process may still open from now on: only the files of
// `folders` and below, for reading (the fonts, which text in a drawing is
// drawn with; a font is opened as a glyph is first drawn). Landlock, in the
// kernel since 5.13, holds it; false where the kernel has none, and then
// RestrictSystemCalls lets no file be opened at all.
bool RestrictFilesTo(const std::vector<std::string>& folders);

// The system calls the process may make from now on: computing, memory,
// threads, time, and reading and writing the descriptors it already has;
// with `readFiles` (where RestrictFilesTo holds), opening files for reading
// and looking at them. Every other call (writing or creating a file, a
// socket, starting a program, signalling another process...) fails with
// EPERM. Applies to every thread, including those started later. False when
// it could not be installed.
bool RestrictSystemCalls(bool readFiles);
// Builds RestrictSystemCalls' filter for `readFiles` ahead, before the
// bytes arrive (libseccomp looks at the kernel and adds the rules), so
// that RestrictSystemCalls then only installs it. Installs nothing.
void PrepareSystemCalls(bool readFiles);

// All three, in their order: the limits, then the files (where `readable`
// names any folders), then the system calls. False when one could not be
// set, and then the process must not go on.
bool Enter(std::uint64_t memoryBytes, std::uint64_t cpuSeconds, const std::vector<std::string>& readable);

}  // namespace sandbox
