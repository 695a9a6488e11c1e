#pragma once
// The AVIF reader, over libavif (with dav1d beneath it): a still picture, a
// grid of tiles, or an image sequence by its first frame; 8, 10 or 12 bits,
// averaged at their full depth (as 16-bit samples); alpha, premultiplied or
// not; turned upright by the file's `irot` and `imir` properties, as a
// JPEG is by its EXIF orientation.
//
// libavif parses the container first: the picture's size, depth and alpha
// are known before any pixel is decoded. dav1d then decodes the frame whole
// (its YUV planes held inside libavif), and libavif converts it to RGB a
// band of rows at a time, each band straight into the area average, so that
// the RGB picture is never held whole. Memory decides, under the decoding
// process's limit.
//
// libavif is loaded when an AVIF is first read (LoadAvifLibrary), not
// linked: the decoding process loads it before it gives up opening files.
#include "picture/picture.h"

#include <QByteArray>

bool LooksLikeAvif(const QByteArray& bytes);
Picture ReadAvif(const QByteArray& bytes, const DecodeOptions& options);
// Loads libavif and its codecs, once; false where it cannot be had.
bool LoadAvifLibrary();
