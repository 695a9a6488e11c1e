#pragma once
// The JPEG XL reader, over libjxl: a bare codestream or one in its
// container, lossy or lossless, a still picture or an animation by its
// first frame (composed on its canvas, as libjxl coalesces it); 8 to 16
// bits, averaged at their full depth (as 16-bit samples); alpha, straight
// or premultiplied (libjxl takes the colour back to straight); turned
// upright by the header's orientation field, as a JPEG is by its EXIF
// orientation.
//
// libjxl reads the header first: the picture's size, depth and alpha are
// known before any pixel is decoded. It then decodes the frame (on threads
// of its own) into one buffer of the whole picture, in sRGB, whose rows go
// to the area average where they lie. Memory decides, under the decoding
// process's limit.
//
// libjxl is loaded when a JPEG XL is first read (LoadJxlLibrary), not
// linked: the decoding process loads it before it gives up opening files.
#include "picture/picture.h"

#include <QByteArray>

bool LooksLikeJxl(const QByteArray& bytes);
Picture ReadJxl(const QByteArray& bytes, const DecodeOptions& options);
// Loads libjxl and its thread runner, once; false where they cannot be had.
bool LoadJxlLibrary();
