#pragma once
// A row-by-row GIF reader over giflib.
//
// Qt's GIF reader decodes the first frame into a whole picture of the logical
// screen before anything can be shrunk. This reader takes the first frame's
// rows as giflib decodes them, places them on the screen as Qt does (outside
// the frame the background colour, or transparent when the frame has a
// transparent colour; an index past the colour table white, or transparent
// likewise) and adds them to the area average of ui/area_average.h. An
// interlaced frame stores its rows out of order: its indices (one byte a
// pixel) are held until the frame is complete. Built only when CMake finds
// giflib's headers (VANTREL_HAVE_LIBGIF).
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

// Whether this build has the reader.
bool HaveGifReader();

// Decodes the first frame of a GIF whose frame lies inside the logical screen
// and has a colour table (and the screen a global one where the frame does
// not cover it), shrunk to exactly `size` (each side at most the screen's, a
// multiple of 32 when smaller) by the area average. The result is
// QImage::Format_RGBA64 (colour not premultiplied) when the frame has a
// transparent colour, else QImage::Format_RGBX64; `averages` receives the
// icon averages (reduced.h). Null with `error` set when the data is damaged.
QImage ReadGifReduced(const QByteArray& bytes, QSize size, QString* error, QList<QImage>* averages);
