#pragma once
// A reduced-size JPEG reader over libjpeg(-turbo).
//
// Qt's scaled JPEG read decodes at 1/8 in the DCT at best and keeps that whole
// image, so a 65500 x 65500 photo still needs 8188 x 8188 pixels (256 MB).
// This reader takes libjpeg's DCT-scaled rows one at a time and averages them
// into boxes as they come, so memory stays at a few rows and the result. Built
// only when CMake finds libjpeg's headers (VANTREL_HAVE_LIBJPEG); Qt's read is
// the fallback.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// Whether this build has the reader.
bool HaveReducedJpegReader();

// Decodes a JPEG (baseline, extended, progressive; grey, YCbCr/RGB, CMYK or
// YCCK as Adobe writes them) at the smallest DCT scale M/8 that keeps each
// side at least that of `atLeast`, then averages whole boxes down towards
// `atLeast`, and turns the result upright by the EXIF `orientation` (1 to 8;
// sizes are before turning). The result is QImage::Format_RGB32; null with
// `error` set when the data is damaged. The caller has checked the header.
QImage ReadJpegReduced(const QByteArray& bytes, QSize atLeast, int orientation, QString* error);
