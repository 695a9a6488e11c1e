#pragma once
// A reader for Windows icon (ICO) and cursor (CUR) files, entry by entry.
//
// Written here rather than left to Qt's ICO plugin because Qt 6.4 ignores the
// AND mask of 24-bit entries (a 24-bit entry with mask bits set reads back
// fully opaque), and the program's own icons are exactly such entries, with
// directory entries that carry wPlanes 0 and wBitCount 0. The size and depth
// of an entry are therefore always taken from its own header (the DIB's
// header, or the PNG's IHDR), never from the directory.
//
// Every entry is listed from its own header; only the entries a drawing uses
// are decoded: for each icon side the decode asks for (DecodeOptions::sides,
// kIconSides unless told) the one Picture::bestFor draws there, the one the
// preview draws (kIconPreviewSide), and the largest, deepest one, which is
// `image`. So however many entries a directory holds (8000 pointing at one
// PNG), at most two more than the sides (nine) are decoded, each once, and
// entries whose data overlap (all alike, or sharing bytes) cost no more than
// one decode each of the few chosen. 取消 is seen between entries and inside
// them, and progress moves through them.
//
// Entries are either PNG (read by the PNG reader under the icon's control) or
// a DIB: BITMAPINFOHEADER (or a later one), palette, XOR pixels (1, 4, 8, 16,
// 24 or 32 bits, decoded as BMP files are: dib::RowConverter) and the 1-bit
// AND mask, rows bottom-up, the header's height counting both. For entries
// below 32 bits an AND-mask bit of 1 makes the pixel transparent; an entry
// with alpha uses it, or the mask when every alpha byte is zero. A damaged
// entry header (offset past the end, bad header, data cut short) refuses the
// whole file; so does a chosen entry that does not decode.
#include "picture/picture.h"

#include <QByteArray>

// The largest side of an icon entry stored as PNG. An icon's directory
// gives each entry's sides in a byte (0 for 256), and Windows' own icons stop
// at 256; a PNG entry four times larger than the format can describe is no
// honest icon's, and refused rather than decoded.
inline constexpr int kMaxIconEntrySide = 1024;
// The main window's previews draw a picture fitted into a square of this side
// (shell/main_window.cpp): the entry drawn there is decoded too.
inline constexpr int kIconPreviewSide = 84;

// Whether the bytes start with an icon's (type 1) or a cursor's (type 2)
// directory header.
bool LooksLikeIco(const QByteArray& bytes);
bool LooksLikeCur(const QByteArray& bytes);

// The entries as above: `images` holds the decoded entries whole
// (QImage::Format_ARGB32_Premultiplied) and a null image for each one not
// used; `sizes` and `depths` list every entry from its own header. A PNG
// entry larger than kGridSide is held as its preview-sized average (like any
// PNG), and where it is the entry drawn at an icon side its exact average
// there is in `averages`; `fullSize` is the size of `image`'s entry.
Picture ReadIco(const QByteArray& bytes, const DecodeOptions& options);
