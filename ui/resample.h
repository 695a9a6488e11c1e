#pragma once
#include <QImage>

// Scales `source` to exactly width x height for drawing. The result is in
// QImage::Format_ARGB32_Premultiplied.
QImage ScalePicture(const QImage& source, int width, int height);
