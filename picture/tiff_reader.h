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
// Before libtiff reads the first directory, its entries are counted: more
// than any writer makes, or values that together take more than the file
// (tags sharing their data), are refused. Then every strip or tile must be
// in the file, with data of its own (strips sharing their bytes are
// refused); libtiff's own allocations are held by its open options. 取消 is
// seen at every scanline and every tile. A band of tiles is held whole only
// where it takes less than the average's open sums (a page not much larger
// than the grid); else each tile is summed where it lies.
#include "picture/picture.h"

#include <QByteArray>

bool LooksLikeTiff(const QByteArray& bytes);
Picture ReadTiff(const QByteArray& bytes, const DecodeOptions& options);
