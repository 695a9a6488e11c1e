#pragma once
// The JPEG reader, over libjpeg(-turbo).
//
// Qt's scaled JPEG read shrinks in the DCT (averaging coded values, which
// loses hard edges) and keeps that whole image. This reader takes libjpeg's
// rows at full scale one at a time into the area average, so memory stays at
// a few rows and the results (beside the coefficients libjpeg keeps for
// progressive data). Baseline, extended and progressive; grey, YCbCr/RGB,
// CMYK (inverted where an Adobe marker says so) or YCCK; turned upright by
// the EXIF orientation.
//
// Bound: the walk over the marker segments and scans refuses a file that
// ends before its last scan does. Huffman-coded data (sequential or
// progressive) spends at least a bit on the DC code of every 8x8 block, so
// its size may be up to 65535 a side where its DC scans hold a bit for every
// block. Everything libjpeg does is charged to the decode's budget through
// its progress monitor (each scan's blocks as they pass, each row read out),
// which also sees 取消 and stops inside jpeg_start_decompress, and refuses a
// file of more than a few hundred scans; the buffer of every coefficient that
// progressive and other multi-scan data needs is charged before it is
// allocated, and held to kMaxWholePixels.
#include "picture/picture.h"

#include <QByteArray>

#include <cstdint>

// Work: Huffman-coded data spends at least one bit on every 8 x 8 block of a
// DC scan, so a byte gives at most 512 pixels of one scan; a file may pay for
// a few passes over its picture (its scans, each charged for the blocks of
// the components it codes; the rows read out; each pixel summed once).
inline constexpr std::int64_t kJpegWorkPerByte = 8 * 512;
// Memory: progressive and multi-scan data is held as every DCT coefficient of
// the picture (128 bytes a block of each component), whatever the bytes: a
// flat logo saved progressive takes some 250 bytes of coefficients for each
// byte of file, and libjpeg cannot read it with less. A quarter of what one
// bit a block could claim (1 KiB of coefficients a byte) is allowed.
inline constexpr std::int64_t kJpegMemoryPerByte = 256;

bool LooksLikeJpeg(const QByteArray& bytes);
Picture ReadJpeg(const QByteArray& bytes, const DecodeOptions& options);
