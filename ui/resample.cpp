#include "ui/resample.h"

QImage ScalePicture(const QImage& source, int width, int height)
{
    return source.convertToFormat(QImage::Format_ARGB32_Premultiplied)
        .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
