#pragma once
// A reduced-size JPEG reader over libjpeg(-turbo).
//
// Qt's scaled JPEG read shrinks in the DCT (averaging coded values, which
// loses hard edges) and keeps that whole image, so a 65500 x 65500 photo
// still needs 8188 x 8188 pixels (256 MB). This reader takes libjpeg's rows
// at full scale one at a time and averages them into the area average as they
// come, so memory stays at a few rows and the result (beside the coefficients
// libjpeg keeps for progressive data). Built only when CMake finds libjpeg's
// headers (VANTREL_HAVE_LIBJPEG); Qt's read is the fallback.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

// Whether this build has the reader.
bool HaveReducedJpegReader();

// Decodes a JPEG (baseline, extended, progressive; grey, YCbCr/RGB, CMYK or
// YCCK as Adobe writes them) at full scale, then shrinks it to exactly
// `size` (each side at most the picture's, a multiple of 32 when smaller) by
// the area average of ui/area_average.h, and turns the result upright by the EXIF `orientation` (1 to 8; sizes are before
// turning). The result is QImage::Format_RGBX64 holding 16-bit sRGB codes
// when it was shrunk, and `averages` receives the picture averaged exactly to
// the icon sizes (reduced.h); else QImage::Format_RGB32. Null with `error` set
// when the data is damaged. The caller has checked the header.
QImage ReadJpegReduced(const QByteArray& bytes, QSize size, int orientation, QString* error, QList<QImage>* averages);
