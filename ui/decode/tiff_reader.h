#pragma once
// A row-by-row TIFF reader over libtiff.
//
// Qt's TIFF plugin decodes the first page whole (a 6000 x 4000 picture takes
// 99 MB) before anything can be shrunk. This reader opens the bytes in memory
// with libtiff, reads a scanline (stripped pictures) or a band of tiles at a
// time, converts each row with the routine libtiff's RGBA interface picks for
// the layout (every photometric kind, bit depth, palette and alpha that
// interface covers), and adds it to the area average of ui/area_average.h.
// Built only when CMake finds libtiff's headers (VANTREL_HAVE_LIBTIFF).
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

// Whether this build has the reader.
bool HaveTiffReader();

// What the first page's directory says, without decoding any pixels.
struct TiffLayout {
    QString error;        // the picture is refused: why, in a few words
    QSize size;           // as stored, before the orientation is applied
    int orientation = 1;  // TIFF tag 274: 1 upright to 8, as EXIF
    // ReadTiffReduced reads it row by row (else Qt's plugin decodes it whole).
    bool streamed = false;
    // Its coding has a known largest expansion (none, PackBits, LZW,
    // Deflate) and its strips or tiles are long enough for the decoded size:
    // the file's bytes bound the work, not the pixel count.
    bool boundedByData = false;
};

// Reads the first directory. Refuses a file whose strips or tiles lie beyond
// its end, or whose coded bytes cannot hold the pixels they claim.
TiffLayout ReadTiffLayout(const QByteArray& bytes);

// Decodes the first page of a TIFF that ReadTiffLayout found `streamed`,
// shrunk to exactly `size` (each side at most the stored picture's, a
// multiple of 32 when smaller) by the area average, then turned upright by
// its orientation (`size` is before turning). The result is
// QImage::Format_RGBA64 (colour not premultiplied) when the picture has
// alpha, else QImage::Format_RGBX64; `averages` receives the icon averages
// (reduced.h). Null with `error` set when the data is damaged.
QImage ReadTiffReduced(const QByteArray& bytes, QSize size, QString* error, QList<QImage>* averages);
