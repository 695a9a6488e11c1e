#pragma once
// The HEIC reader, over libheif (with libde265 beneath it): the file's
// primary picture, of the several a phone's file may hold (thumbnails,
// depth maps, bursts), whether it is one picture or a grid of tiles, as
// phones write theirs; 8, 10 or 12 bits, averaged at their full depth (as
// 16-bit samples); alpha, premultiplied or not; turned upright by its
// `irot` and `imir` properties, as a JPEG is by its EXIF orientation (the
// picture averaged as stored, the small results turned), or, where it is
// cropped by `clap` too, by libheif, which applies all three to the whole
// picture.
//
// libheif parses the container first: the picture's size, depth and alpha
// are known before any pixel is decoded. It then decodes the picture whole
// (every tile, on threads of its own) into one RGB picture that it holds;
// its rows go to the area average where they lie. Memory decides, under
// the decoding process's limit.
//
// libheif is loaded when a HEIC is first read (LoadHeifLibrary), not linked:
// the decoding process loads it, and the codec plugins libheif may find in
// its plugin folder, before it gives up opening files.
#include "picture/picture.h"

#include <QByteArray>

bool LooksLikeHeic(const QByteArray& bytes);
Picture ReadHeic(const QByteArray& bytes, const DecodeOptions& options);
// Loads libheif and its codecs, once; false where it cannot be had.
bool LoadHeifLibrary();
