#pragma once
// The TIFF reader, over libtiff.
//
// Qt's TIFF plugin decodes the first page whole (a 6000 x 4000 picture takes
// 99 MB) before anything can be shrunk. This reader opens the bytes in memory
// with libtiff, reads a scanline (stripped pictures) or a band of tiles at a
// time, converts each row with the routine libtiff's RGBA interface picks for
// the layout where it is not one the average takes as decoded, and adds it to
// the area average. Variants it cannot take (planes stored apart, old-style
// JPEG, subsampled YCbCr not coded as JPEG...) go to Qt's reader, at every
// size.
//
// The bound, checked before any pixel is decoded: the page's decoded bytes
// (every strip or tile as libtiff will hand it out) are at most E times the
// bytes its strips and tiles really cover in the file, counted as the union
// of their ranges (strips that share bytes count them once), where E is the
// most one coded byte can give: 1 not coded, 64 PackBits, 3640 LZW, 1032
// Deflate. So a page gives at most E bytes, and 8 E pixels (at 1 bit a
// pixel), of work per byte of file. Codings with no such bound (JPEG, the
// fax codings, ZSTD, LZMA...) are held by the decode's budget alone.
// Budget: each scanline and each tile decoded is charged its pixels as work
// before it is decoded (and 取消 seen there); the scanline, or for tiles the
// band (a row of tiles across the page, decoded once and held whole, at
// most kMaxWholePixels) and about 1 MiB of its rows put together across the
// tiles, are charged as memory before they are allocated; and libtiff's own
// allocations are held to the memory left. A band larger than the memory
// left is read in parts of its rows, each tile decoded again for each part,
// where that costs at most four times the work; else the page is refused.
#include "picture/picture.h"

#include <QByteArray>

#include <cstdint>

// Work: LZW, the strongest coding whose expansion is known, gives 3640 bytes
// a byte, so 29120 pixels of one bit, each decoded and summed. Codings that
// can expand further (ZSTD, LZMA, the fax codings) are held to the same.
inline constexpr std::int64_t kTiffWorkPerByte = 2 * 3640 * 8;

bool LooksLikeTiff(const QByteArray& bytes);
Picture ReadTiff(const QByteArray& bytes, const DecodeOptions& options);
