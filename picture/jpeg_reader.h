#pragma once
// The JPEG reader, over libjpeg(-turbo).
//
// Qt's scaled JPEG read shrinks in the DCT (averaging coded values, which
// loses hard edges) and keeps that whole image. This reader takes libjpeg's
// rows at full scale one at a time into the area average, so memory stays at
// a few rows and the results (beside the coefficients libjpeg keeps for
// progressive data). Baseline, extended and progressive; grey, YCbCr/RGB,
// CMYK or YCCK as Adobe writes them; turned upright by the EXIF orientation.
//
// Bound: the walk over the marker segments and scans refuses a file that
// ends before its last scan does. Sequential Huffman-coded data in one scan
// spends at least two bits on every 8x8 block, so its size may be up to
// 65535 a side where the file holds a bit for every block; other codings
// keep every coefficient and are held to DecodeOptions::maxPixels.
#include "picture/picture.h"

#include <QByteArray>

#include <cstdint>

// Work: Huffman-coded data spends at least one bit on every 8 x 8 block of a
// scan (its DC code), so a byte gives at most 512 pixels of one scan; a file
// may pay for a few scans of its picture, each pixel summed once at the end.
inline constexpr std::int64_t kJpegWorkPerByte = 8 * 512;

bool LooksLikeJpeg(const QByteArray& bytes);
Picture ReadJpeg(const QByteArray& bytes, const DecodeOptions& options);
