#pragma once
// The scaling filter of Canvas::drawPicture and of the conversion. It decides
// every converted icon pixel, so it works in linear light:
//  - shrinking: the exact area average of picture/area_average.h;
//  - enlarging by a whole factor: each source pixel becomes a block;
//  - enlarging by any other factor: linear interpolation between pixel centres.
// A picture can shrink in one direction and grow in the other: it is averaged
// along the side that shrinks, then enlarged along the other. The result
// depends on the source pixels only: the same picture always gives the same
// bytes.
#include <QImage>

// Scales `source` to exactly width x height (the aspect ratio is not kept).
// The result is in QImage::Format_ARGB32 with colour not premultiplied, so a
// partly covered pixel keeps its average colour exactly (the conversion makes
// it an opaque icon cell); a fully transparent pixel is 0. Alpha is rounded
// half up from the exact coverage: 128 or more exactly when at least half is
// covered. A null source or a size below 1 x 1 gives a null image.
QImage ScalePicture(const QImage& source, int width, int height);
