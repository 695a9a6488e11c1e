#pragma once
// The PNG reader, over libpng.
//
// Every colour type and depth: libpng expands palette and grey to RGB, and a
// transparent colour to alpha, and hands the rows out one at a time, 16-bit
// samples whole, into the area average. An interlaced picture's rows come in
// seven passes of pixels spaced apart: each pass row is summed as it comes,
// every pixel where it lies, so that no frame is held (a 4000 x 4000 picture
// takes the average's open sums, some 19 MiB, not 48 MB of rows); a small
// picture, whose rows take less than those sums, is put together whole by
// libpng first. 取消 is seen at every row of every pass.
//
// libpng's own limits hold what it reads: the sides a header may claim
// (kMaxPictureSide), the largest chunk it reads whole, and no ancillary
// chunk but the transparency kept.
#include "picture/picture.h"

#include <QByteArray>

bool LooksLikePng(const QByteArray& bytes);
Picture ReadPng(const QByteArray& bytes, const DecodeOptions& options);
