#pragma once
// The scaling filter of Canvas::drawPicture. It decides every converted icon
// pixel, so it works in linear light:
//  - shrinking: each target pixel is the exact area average of its footprint
//    in the source (fractional edge pixels weighted by their overlap), with
//    sRGB decoded to linear light and colour weighted by alpha (premultiplied);
//  - enlarging by a whole factor: each source pixel becomes a block;
//  - enlarging by any other factor: linear interpolation between pixel centres.
// Each axis is handled on its own, so a picture can shrink in one direction
// and grow in the other. The result depends on the source pixels only: the
// same picture always gives the same bytes.
#include <QImage>

// Scales `source` to exactly width x height (the aspect ratio is not kept).
// The result is in QImage::Format_ARGB32 with colour not premultiplied, so a
// partly covered pixel keeps its average colour exactly (the conversion makes
// it an opaque icon cell); a fully transparent pixel is 0. A null source or a
// size below 1 x 1 gives a null image.
QImage ScalePicture(const QImage& source, int width, int height);

namespace srgb {
// The sRGB transfer function, exact: a coded value in [0, 1] to linear light
// in [0, 1], and back.
double Decode(double coded);
double Encode(double linear);
// 8-bit sRGB code to linear light in [0, 1] (from a table).
float ToLinear(int code);
// Linear light in [0, 1] to the nearest 8-bit sRGB code.
int FromLinear(double linear);
}  // namespace srgb
