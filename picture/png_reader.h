#pragma once
// The PNG reader, over libpng.
//
// Every colour type and depth: libpng expands palette and grey to RGB, and a
// transparent colour to alpha, and hands the rows out one at a time, 16-bit
// samples whole, into the area average. An interlaced picture's rows come in
// seven passes, so libpng needs the whole picture for them: that picture is
// held as stored (a 1-bit picture an eighth of a byte a pixel), so it takes
// no more than its data fills, charged to the decode's memory budget before
// it is allocated, and at most kMaxWholePixels.
//
// Bound: Deflate gives at most 1032 bytes from one (258 bytes from two bits),
// so the picture's filtered rows may not exceed 1032 times the bytes of its
// IDAT chunks there in the file (not the lengths they claim); a header
// claiming more is refused before anything is decoded. libpng works under the
// budget: each row of each pass is charged as it is read (where 取消 is
// seen), and its chunk allocation is held to the memory left.
#include "picture/picture.h"

#include <QByteArray>

#include <cstdint>

// Work: deflate gives at most 1032 bytes from one, so 8256 pixels of one bit;
// each is decoded and summed, and an interlaced picture's also expanded from
// the rows held: three steps a pixel.
inline constexpr std::int64_t kPngWorkPerByte = 3 * 1032 * 8;

bool LooksLikePng(const QByteArray& bytes);
Picture ReadPng(const QByteArray& bytes, const DecodeOptions& options);
