#pragma once
// Decoding a picture file in a process of its own (vantrel-decode), bounded
// by the kernel: an address-space limit, a processor-time limit and a filter
// of system calls hold it, and a signal ends it. Whatever a library does with
// the bytes (crash, abort, loop, allocate without end) ends that process
// only: the caller gets a null Picture that says what happened.
//
// Every picture a user names, picks or drops goes through here; the
// program's own icons, which it made itself, are decoded in place.
#include "picture/picture.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

class DecodeControl;

struct DecodeLimits {
    // What the decode may allocate, in bytes; 0 for DefaultMemoryLimit().
    std::int64_t memoryBytes = 0;
    // How long it may take, in seconds of the clock from when the bytes are
    // sent (the decoder's processor time is held to the same); 0 for no
    // limit, as in the window, where 取消 ends a decode.
    int timeSeconds = 0;
};

// The memory the system can still give without swapping (MemAvailable).
std::int64_t AvailableMemory();
// Four fifths of what is available, at most 2 GiB and at least 1 GiB (what a
// 100-megapixel progressive JPEG's coefficients and the reader need).
std::int64_t DefaultMemoryLimit();

// The decoder program: beside the running program, or where the package
// installs it (../libexec/vantrel/). Tests and benchmarks, which run from
// elsewhere, name it.
void SetDecoderProgram(const QString& path);
QString DecoderProgram();

// One decoding process, started ahead of its picture so that its start-up
// overlaps the reading of the file; it decodes one picture and ends.
class DecoderProcess {
public:
    // Starts the process, or takes the one PrestartDecoder() started; a
    // process that could not start makes decode() answer that the decoder
    // is missing.
    DecoderProcess();
    ~DecoderProcess();  // ends the process if it still runs
    DecoderProcess(const DecoderProcess&) = delete;
    DecoderProcess& operator=(const DecoderProcess&) = delete;

    // Sends the bytes and waits for the picture, decoded with `options` (its
    // sides, aspect and preview). Its control, if given, follows the
    // decoder's progress, and the control's `cancel` ends the process within
    // a few tens of milliseconds (the result is then Cancelled). Once only.
    Picture decode(const QByteArray& bytes, const DecodeOptions& options = {}, const DecodeLimits& limits = {});

    struct Running;

private:
    std::unique_ptr<Running> running_;
};

// Starts a decoding process now, for the next DecoderProcess to take: the
// command line calls it first thing, so that the process's start-up (its
// libraries, a few milliseconds) overlaps the program's own.
void PrestartDecoder();

// Waits until every decoding process that was ended has gone: the command
// line ends only with its decoders, so that whoever waits for it (a script,
// a measurement of its time and memory) waits for all of its work.
void WaitForEndedDecoders();

// How many decoding processes have been started and have neither answered
// nor been ended and waited for.
int LiveDecoderProcesses();

// A new decoding process for `bytes`.
Picture DecodeIsolated(const QByteArray& bytes, const DecodeOptions& options = {}, const DecodeLimits& limits = {});
