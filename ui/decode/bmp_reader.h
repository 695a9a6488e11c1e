#pragma once
// BMP headers, and a row-by-row reader for uncompressed BMP.
//
// Qt's BMP reader decodes the whole picture (a 6000 x 4000 picture takes
// 92 MB) before anything can be shrunk, and no library reads BMP rows into a
// caller's buffer one at a time: the rows of an uncompressed BMP already lie
// in the file's bytes, so this reader takes them from there, bottom-up or
// top-down, and adds them to the area average of ui/area_average.h, giving
// each pixel exactly the value Qt's decode gives it. Run-length coded BMP is
// decoded whole by Qt.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <array>

// What the headers say, checked against the file's bytes.
struct BmpLayout {
    QString error;  // the picture is refused: why, in a few words
    QSize size;
    // 16-bit pictures without alpha: the bits of red, green and blue. Qt
    // widens a 5-bit value v to v * 8 (white reads 248), so its decode is
    // stretched afterwards to v * 255 / 31; ReadBmpReduced does the same.
    std::array<int, 3> narrowChannels{};
    // ReadBmpReduced reads it (uncompressed, and a header, masks and palette
    // whose every case Qt's reading is known for); its bytes hold every
    // pixel, so they bound the work.
    bool streamed = false;
};

// Reads the headers; refuses pixel data that the file does not hold (Qt's
// reader would return a black picture without an error) and run-length data
// that ends before the picture does.
BmpLayout ReadBmpLayout(const QByteArray& bytes);

// Decodes a BMP that ReadBmpLayout found `streamed`, shrunk to exactly `size`
// (each side at most the picture's, a multiple of 32 when smaller) by the area
// average. The result is QImage::Format_RGBA64 (colour not premultiplied) when
// the picture has alpha, else QImage::Format_RGBX64; `averages` receives the
// icon averages (reduced.h). Null with `error` set otherwise.
QImage ReadBmpReduced(const QByteArray& bytes, QSize size, QString* error, QList<QImage>* averages);
