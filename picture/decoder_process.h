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

// A picture file's bytes, held against any change while they are decoded
// (the decoder maps them, and a parser that reads a byte twice reads the
// same byte): a memory file of their own, sealed; or the file itself under a
// read lease, which keeps every writer out (an open for writing or a
// truncation waits until the lease is given back) with no copy at all. What a
// decode is sent.
class SealedPicture {
public:
    SealedPicture() = default;
    ~SealedPicture();
    SealedPicture(SealedPicture&& other) noexcept;
    SealedPicture& operator=(SealedPicture&& other) noexcept;
    SealedPicture(const SealedPicture&) = delete;
    SealedPicture& operator=(const SealedPicture&) = delete;

    // What `source` holds, read to its end, at most `maxBytes` (none, when
    // negative). A regular file that no one has open for writing, and that
    // this user may lease (their own), is leased and sent as it is. Else the
    // kernel copies its pages straight into a memory file (sendfile): no copy
    // through this process's memory; a pipe is read and written. Null when it
    // cannot be read (`error`: the errno) or is larger (`tooLarge`).
    static SealedPicture FromDescriptor(int source, std::int64_t maxBytes, int* error, bool* tooLarge);
    // Bytes this process holds; 取消 is looked at between parts of a large one.
    static SealedPicture FromBytes(const QByteArray& bytes, const DecodeControl* control = nullptr);

    bool isNull() const { return fd_ < 0; }
    int fd() const { return fd_; }
    std::int64_t size() const { return size_; }
    // The file itself, under a lease (not a copy).
    bool leased() const { return leased_; }
    // A leased file written to since it was leased. The kernel keeps a writer
    // waiting for the lease only so long (the system's lease-break time, 45 s
    // by default) and then lets it in: a decode that outlasts that wait may
    // have read bytes half rewritten, and its result is not the file's.
    bool changed() const;

private:
    SealedPicture(int fd, std::int64_t size, bool leased = false);
    static SealedPicture Sealed(int fd, std::int64_t size);
    static SealedPicture Leased(int source, std::int64_t maxBytes, bool* tooLarge);
    int fd_ = -1;
    std::int64_t size_ = 0;
    bool leased_ = false;
    std::int64_t modified_ = 0;  // a leased file's time of last change, in ns
};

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
    // The same for a file already in its sealed memory (the command line's).
    Picture decode(const SealedPicture& file, const DecodeOptions& options = {}, const DecodeLimits& limits = {});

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
