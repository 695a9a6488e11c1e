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
// The walk over the marker segments and scans refuses a file that ends
// before its last scan does, and one of more scans than any encoder writes
// (kMaxScans, in jpeg_reader.cpp). A scan whose data ends before its blocks
// do (libjpeg's warning), which libjpeg would fill in with grey, is
// incomplete. libjpeg's progress monitor sees 取消 inside
// jpeg_start_decompress, in every scan. Progressive and other multi-scan
// data needs every DCT coefficient of the picture (two bytes a sample),
// held by libjpeg: memory decides, under the decoding process's limit.
#include "picture/picture.h"

#include <QByteArray>

bool LooksLikeJpeg(const QByteArray& bytes);
Picture ReadJpeg(const QByteArray& bytes, const DecodeOptions& options);
