#pragma once
// A reduced-size PNG reader over libpng.
//
// Qt's scaled PNG read also shrinks row by row, but its per-byte arithmetic
// costs more than libpng's own decoding (2 to 3 times the libpng floor on a
// well-compressed 16384 x 16384 picture, docs/benchmarks.md), handles only
// 8-bit RGB(A), and averages sRGB codes without alpha. This reader takes the
// rows as libpng hands them out, 16-bit samples whole, into the area average
// of ui/area_average.h. Built only when
// CMake finds libpng's headers (VANTREL_HAVE_LIBPNG); Qt's read is the
// fallback.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

// Whether this build has the reader.
bool HaveReducedPngReader();

// Decodes a non-interlaced PNG of any colour type and depth, shrunk to
// exactly `size` (each side at most the picture's, a multiple of 32) by the
// area average of ui/area_average.h. The result is QImage::Format_RGBA64
// (colour not premultiplied) when the picture has alpha (or a transparent
// colour), else QImage::Format_RGBX64, holding 16-bit sRGB codes; null with
// `error` set when the data is damaged or truncated. `averages` receives the
// picture averaged exactly to the icon sizes (reduced.h). The caller has
// checked the header's size.
QImage ReadPngReduced(const QByteArray& bytes, QSize size, QString* error, QList<QImage>* averages);
