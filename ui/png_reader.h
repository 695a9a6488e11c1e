#pragma once
// A reduced-size PNG reader over libpng.
//
// Qt's scaled PNG read also shrinks row by row, but its per-byte arithmetic
// costs more than libpng's own decoding (2 to 3 times the libpng floor on a
// well-compressed 16384 x 16384 picture, docs/benchmarks.md), handles only
// 8-bit RGB(A), and averages colour without alpha. This reader sums whole
// boxes of pixels as libpng hands out each row, weighting colour by alpha.
// Built only when CMake finds libpng's headers (VANTREL_HAVE_LIBPNG); Qt's
// read is the fallback.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// Whether this build has the reader.
bool HaveReducedPngReader();

// Decodes a non-interlaced PNG of any colour type and depth, shrunk by whole
// boxes of (full width / `atLeast` width) x (full height / `atLeast` height)
// pixels, so that each side is at least that of `atLeast`. The result is
// QImage::Format_ARGB32_Premultiplied when the picture has alpha (or a
// transparent colour), else QImage::Format_RGB32; null with `error` set when
// the data is damaged or truncated. The caller has checked the header's size.
QImage ReadPngReduced(const QByteArray& bytes, QSize atLeast, QString* error);
