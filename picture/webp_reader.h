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
// whole frame (3 bytes a pixel without alpha, 4 with; WebP's sides are at
// most 16383), beside what libwebp holds inside for lossless data (every
// pixel, 4 bytes each) and a lossy frame's alpha plane: memory decides,
// under the decoding process's limit.
#include "picture/picture.h"

#include <QByteArray>

bool LooksLikeWebp(const QByteArray& bytes);
Picture ReadWebp(const QByteArray& bytes, const DecodeOptions& options);
