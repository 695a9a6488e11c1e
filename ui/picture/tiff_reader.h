#pragma once
// The TIFF reader, over libtiff.
//
// Qt's TIFF plugin decodes the first page whole (a 6000 x 4000 picture takes
// 99 MB) before anything can be shrunk. This reader opens the bytes in memory
// with libtiff, reads a scanline (stripped pictures) or a band of tiles at a
// time, converts each row with the routine libtiff's RGBA interface picks for
// the layout where it is not one the average takes as decoded, and adds it to
// the area average. Variants it cannot take go to Qt's reader.
#include "ui/picture/picture.h"

#include <QByteArray>

bool LooksLikeTiff(const QByteArray& bytes);
Picture ReadTiff(const QByteArray& bytes, const DecodeOptions& options);
