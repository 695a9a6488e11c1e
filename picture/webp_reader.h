#pragma once
// The WebP reader, over libwebp: lossy, lossless, either with alpha, and an
// animated picture by its first frame on its canvas (as for GIF: outside the
// frame the canvas is transparent, as libwebp's animation decoder starts it).
//
// libwebp's incremental decoder takes the frame's bytes a slice at a time and
// writes the rows it completes (a macroblock row of lossy data, a batch of
// lossless rows) into one buffer of the frame; each slice's new rows go to
// the area average before the next slice is decoded, and 取消 is seen between
// slices. The decoder writes each row at its place, so that buffer is the
// whole frame (3 bytes a pixel without alpha, 4 with), charged to the budget
// before anything is decoded, as is what libwebp holds inside for lossless
// data (every pixel, 4 bytes each) and a lossy frame's alpha plane. A header
// claiming more than the file's budget allows is refused before decoding.
#include "picture/picture.h"

#include <QByteArray>

#include <cstdint>

// Work: lossless codes can give many pixels for no bits at all and lossy
// ones a skipped macroblock for a fraction of a bit, so the bytes do not
// bound the pixels; the memory budget does. A frame held whole takes at
// least 3 bytes a pixel within 64 bytes of budget a byte of file (22 pixels
// a byte), and each pixel is decoded and summed: two steps.
inline constexpr std::int64_t kWebpWorkPerByte = 2 * 22;

bool LooksLikeWebp(const QByteArray& bytes);
Picture ReadWebp(const QByteArray& bytes, const DecodeOptions& options);
