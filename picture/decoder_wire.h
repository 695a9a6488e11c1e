#pragma once
// What the program and its decoding process (vantrel-decode, decoder_main.cpp)
// say to each other.
//
// The process is started with two descriptors besides the standard ones:
//  - fd 3, a stream socket: the program writes one Request, with the picture
//    file's bytes as a sealed memory file passed along (SCM_RIGHTS); the
//    decoder writes back the size of its answer, the Picture as bytes, and
//    exits;
//  - fd 4, the write end of a pipe: short notes while it decodes (progress,
//    and that an allocation failed), eight bytes each, so that a note from
//    any thread arrives whole (a pipe write of at most PIPE_BUF bytes is
//    atomic) and never mixes with the picture on fd 3.
// The decoder is not trusted once it has read a file: every size it sends
// back is checked before anything is allocated for it.
#include "picture/picture.h"

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace wire {

inline constexpr int kSocketFd = 3;
inline constexpr int kNotesFd = 4;

inline constexpr std::uint32_t kRequestMagic = 0x56444331;  // "VDC1"
inline constexpr std::uint32_t kPictureMagic = 0x56504331;  // "VPC1"

inline constexpr std::uint32_t kWantsProgress = 1;
inline constexpr std::uint32_t kKeepAspect = 2;  // DecodeOptions::keepAspect
inline constexpr std::uint32_t kPreview = 4;     // DecodeOptions::preview
// The most sides a decode is asked for: every side from 1 to 256.
inline constexpr int kMaxSides = 256;
inline constexpr int kProgressMs = 25;

// Sent first, with the descriptor of a memory file of `fileBytes` bytes.
struct Request {
    std::uint32_t magic = kRequestMagic;
    // kWantsProgress: progress notes, at most one every kProgressMs; and the
    // decode's options.
    std::uint32_t flags = 0;
    // What the decode may allocate beyond what the decoder holds once it has
    // the file, in bytes; 0 for no limit of the decoder's own.
    std::uint64_t memoryBytes = 0;
    // Processor time the decoder may use, in seconds; 0 for none.
    std::uint64_t cpuSeconds = 0;
    std::uint64_t fileBytes = 0;
    // DecodeOptions::sides.
    std::uint32_t sideCount = 0;
    std::uint16_t sides[kMaxSides] = {};
};

// The options a request carries, and back; nullopt for sides out of range.
void PutOptions(Request& request, const DecodeOptions& options);
std::optional<DecodeOptions> OptionsOf(const Request& request);

// A note on fd 4.
struct Note {
    enum Kind : std::uint32_t { Progress = 'P', OutOfMemory = 'M' };
    std::uint32_t kind;
    std::int32_t value;  // Progress: parts of DecodeControl::kWhole done
};
static_assert(sizeof(Note) == 8);

// The most a decoder may send back: the preview and the averages are small,
// an icon's entries at most a few of 1024 x 1024 at 8 bytes a pixel.
inline constexpr std::int64_t kMaxPictureBytes = std::int64_t(512) << 20;

// The request and the memory file's descriptor, in one message; false when
// it could not be sent whole.
bool SendRequest(int socket, const Request& request, int file);
// The request and the descriptor that came with it (-1 if none); false when
// no whole request came.
bool ReceiveRequest(int socket, Request& request, int& file);

// The picture as bytes: its fields and its images' pixels, row by row.
QByteArray Encode(const Picture& picture);
// The picture those bytes hold; nullopt for anything malformed.
std::optional<Picture> Decode(const QByteArray& bytes);

}  // namespace wire
