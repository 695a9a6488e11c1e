#pragma once
// A reader for Windows icon (ICO) and cursor (CUR) files, entry by entry.
//
// Written here rather than left to Qt's ICO plugin because Qt 6.4 ignores the
// AND mask of 24-bit entries (a 24-bit entry with mask bits set reads back
// fully opaque), and the program's own icons are exactly such entries, with
// directory entries that carry wPlanes 0 and wBitCount 0. The depth of an entry
// is therefore always taken from its own header, never from the directory.
#include "picture/picture.h"
#include "picture/png_reader.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

struct IconEntry {
    QImage image;  // QImage::Format_ARGB32_Premultiplied
    int depth = 0; // bits per pixel as stored (from the entry's own header)
};

// Whether the bytes start with an icon or cursor directory header.
bool LooksLikeIcon(const QByteArray& bytes);

// Reads every entry, in directory order. Entries are either PNG (decoded by
// the PNG reader under `control`, which may be null) or a DIB: BITMAPINFOHEADER, palette, XOR pixels (1, 4, 8, 16, 24 or
// 32 bits) and the 1-bit AND mask, rows bottom-up. For entries below 32 bits
// an AND-mask bit of 1 makes the pixel transparent; a 32-bit entry uses its
// alpha channel, or the mask when every alpha byte is zero. Any damaged entry
// (offset past the end, truncated data, bad header) refuses the whole file:
// an empty list is returned and `error` says why. The entries together may
// hold at most `maxPixels` pixels.
QList<IconEntry> ReadIcon(const QByteArray& bytes, qint64 maxPixels, DecodeControl* control, QString* error);

// The largest side of an icon entry stored as PNG. Windows' own icons stop at
// 256; a larger PNG entry is refused rather than decoded, as Pillow refuses
// decompression bombs.
inline constexpr int kMaxIconEntrySide = 1024;

// Whether the bytes start with an icon's (type 1) or a cursor's (type 2)
// directory header.
bool LooksLikeIco(const QByteArray& bytes);
bool LooksLikeCur(const QByteArray& bytes);
// Every entry of an icon or cursor (PNG entries through the PNG reader),
// each whole; `image` is the largest, deepest one. The DIB entries' bytes
// hold every pixel they claim, so the bytes bound them.
// Work: a DIB entry's bytes hold every pixel (8 of one bit a byte); a PNG
// entry is a PNG. Entries sharing their bytes are counted once.
inline constexpr std::int64_t kIconWorkPerByte = kPngWorkPerByte;
Picture ReadIco(const QByteArray& bytes, const DecodeOptions& options);
