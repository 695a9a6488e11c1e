#pragma once
// The BMP reader.
//
// Qt's BMP reader decodes the whole picture (a 6000 x 6000 picture takes
// 92 MB) before anything can be shrunk, and no library reads BMP rows into a
// caller's buffer one at a time: the rows of an uncompressed BMP already lie
// in the file's bytes, so this reader takes them from there, bottom-up or
// top-down, and adds them to the area average. Run-length pictures (RLE8,
// RLE4) are decoded here too, a row at a time; pixels their codes skip are
// the palette's first colour. Masked 16- and 32-bit pixels have each channel,
// alpha too, stretched from its width to 0..255 (a 5-bit white is 255, a
// 1-bit opaque alpha 255). Other variants go to Qt's reader.
//
// Bound: an uncompressed BMP's file holds every pixel's bytes, which is
// checked before anything is read. Run-length data must reach its end (end
// of bitmap, or the last row's end of line) inside the file, checked first;
// then each run's two bytes draw at most 255 pixels, a delta's four skip up
// to 255 rows at once, rows no code draws on are added to the average
// together by one call however many, and a row drawn on costs its width but
// takes at least four bytes: the work is at most (bytes / 4 + 1) rows of the
// width, and memory one row (a 64 KiB file 65535 pixels wide: 16384 rows).
#include "picture/picture.h"

#include <QByteArray>

#include <cstdint>

// Work: run-length rows drawn on cost their width and take at least four
// bytes (above), up to 16384 pixels a byte; uncompressed rows give 8 pixels a
// byte, decoded and summed.
inline constexpr std::int64_t kBmpWorkPerByte = 65535 / 4;

bool LooksLikeBmp(const QByteArray& bytes);
Picture ReadBmp(const QByteArray& bytes, const DecodeOptions& options);
