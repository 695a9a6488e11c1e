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

// Memory: the frame is held whole whatever its bytes, and a flat picture
// (a logo saved from a web page) takes hundreds of bytes of frame for each
// byte of file: 256 bytes a byte are allowed, as for progressive JPEG.
inline constexpr std::int64_t kWebpMemoryPerByte = 256;
// Work: lossless codes can give many pixels for no bits at all and lossy
// ones a skipped macroblock for a fraction of a bit, so the bytes do not
// bound the pixels; the memory budget does. A frame held whole takes at
// least 3 bytes a pixel within kWebpMemoryPerByte of budget a byte of file
// (86 pixels a byte), and each pixel is decoded and summed: two steps.
inline constexpr std::int64_t kWebpWorkPerByte = 2 * 86;

bool LooksLikeWebp(const QByteArray& bytes);
Picture ReadWebp(const QByteArray& bytes, const DecodeOptions& options);
