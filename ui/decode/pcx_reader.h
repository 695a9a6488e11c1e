#pragma once
// A reader for ZSoft PCX pictures.
//
// Hand-written because Qt 6 has no PCX reader and Debian 12 packages none for
// Qt 6 (the KDE image format plugins there are built for Qt 5 only), and no
// library reads PCX rows one at a time into a caller's buffer. Every read is
// bounds-checked against the bytes given. Large pictures are read a row at a
// time into the area average of ui/area_average.h, never whole.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

// Whether the bytes start like a PCX header (manufacturer 0x0A, a known
// version, encoding and bit depth).
bool LooksLikePcx(const QByteArray& bytes);

// Decodes a PCX picture: 1, 2, 4 or 8 bits in one plane, 1 bit in 2 to 4
// planes (the 16-colour header palette), 8 bits with the 256-colour palette at
// the end of the file, 24 bits as three planes and 32 bits as four (the fourth
// is alpha); run-length encoded or not. The result is QImage::Format_RGB32
// (Format_ARGB32_Premultiplied for four planes), or null with `error` set.
// Pictures larger than `maxPixels` are refused before anything is allocated.
QImage ReadPcx(const QByteArray& bytes, qint64 maxPixels, QString* error);

// What the header says, checked against the data's length (a run of two
// bytes gives at most 63, so the bytes bound the work of decoding).
struct PcxLayout {
    QString error;  // the picture is refused: why, in a few words
    QSize size;
};
PcxLayout ReadPcxLayout(const QByteArray& bytes);

// Decodes a PCX picture a row at a time, shrunk to exactly `size` (each side
// at most the picture's, a multiple of 32 when smaller) by the area average.
// The result is QImage::Format_RGBA64 (colour not premultiplied) for four
// planes, else QImage::Format_RGBX64; `averages` receives the icon averages
// (reduced.h). Null with `error` set when the data is damaged.
QImage ReadPcxReduced(const QByteArray& bytes, QSize size, QString* error, QList<QImage>* averages);
