#pragma once
// Decoded pictures. A picture that could not be decoded is null, says why, and
// draws nothing.
//
// The format is recognised by the bytes (never the file name): BMP, JPEG, GIF,
// TIFF, PCX, ICO, CUR and PNG. A picture decoded at its full size is in
// QImage::Format_ARGB32_Premultiplied (when it has transparency) or
// QImage::Format_RGB32. A picture decoded at a reduced size (below) holds the
// linear-light area average of the full picture as 16-bit sRGB codes:
// QImage::Format_RGBA64 (colour not premultiplied) when it has transparency,
// else QImage::Format_RGBX64. 16 bits keep the average finer than the icon's
// 8 bits need, so the scaling filter (ui/resample.cpp, which decodes them with
// its 16-bit table) loses nothing of it.
//
// Size: a picture up to kMaxPicturePixels pixels decodes; a header claiming
// more is refused before any large allocation. JPEG and non-interlaced PNG
// pictures (with libjpeg's and libpng's headers at build time) are decoded at
// a reduced size (see ReducedDecodeSize): a picture is only ever drawn at
// 16x16, 32x32 and fitted in 84x84, and the same pass averages the full
// picture exactly to 16x16 and 32x32 (Picture::averages). So are TIFF (with
// libtiff's headers), uncompressed BMP, GIF (with giflib's headers) and PCX,
// read a row, a scanline or a band of tiles at a time, never whole.
//
// Read row by row, a picture takes memory for a few rows and the reduced
// result only, whatever its size; where its bytes also bound the work of
// decoding it (uncompressed BMP; PCX, whose runs give at most 63 bytes from
// two; TIFF coded with none, PackBits, LZW or Deflate, and non-interlaced
// GIF, whose codings have a known largest expansion), it may exceed
// kMaxPicturePixels up to kMaxPictureSide a side. Such a header claiming
// more pixels than its bytes can give is refused before anything is decoded.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <cstdint>

struct Picture {
    QImage image;          // the picture as drawn at its own size; null when undecodable
    QList<QImage> images;  // every image of a multi-image icon or cursor (else empty)
    QList<int> depths;     // bits per pixel of each entry of `images`, as stored in the file
    QString error;         // why the bytes could not be decoded, in a few words
    QByteArray format;     // the format recognised from the bytes ("png", "ico"...), empty if none
    QSize fullSize;        // the picture's size as stored (before any reduced-size decode)
    // Where the picture was decoded at a reduced size: the full picture
    // averaged exactly to the icon sizes (16x16 and 32x32), which the reduced
    // image could only approximate.
    QList<QImage> averages;

    bool isNull() const { return image.isNull(); }
    // The image that best fits a drawing of `target` size: an exact average
    // of that size if there is one; for icons the exact size if present, else
    // the smallest larger one, else the largest, among equal sizes the
    // deepest. Other pictures have only one image.
    QImage bestFor(QSize target) const;
};

// Recognises the format by the bytes, not by any file name.
Picture DecodePicture(const QByteArray& bytes);

// The largest picture, in pixels, decoded whole or by a reader whose bytes do
// not bound its work (16384 x 16384).
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t(16384) * 16384;
// The largest picture file read. The largest picture decoded, 16384 x 16384
// pixels at 16 bits a channel, holds 2 GiB of pixels; a larger file is refused
// before it is read rather than held in memory only to be refused when decoded.
inline constexpr qint64 kMaxPictureFileBytes = qint64(2) << 30;
// The largest side of any picture (JPEG allows 65535; those decode reduced,
// as do the pictures read row by row that exceed kMaxPicturePixels).
inline constexpr int kMaxPictureSide = 65535;
// The smallest side a reduced-size decode keeps: 8 times the largest drawing
// target (32).
inline constexpr int kMinReducedSide = 256;

// The size a picture of `full` size is decoded at where the format can decode
// smaller: each reduced side a multiple of 32 and at least kMinReducedSide
// (a side that short is kept whole), the aspect ratio kept within 1/200 where
// the sides allow. Returns `full` when no reduction applies.
QSize ReducedDecodeSize(QSize full);

// DecodePicture with a lower pixel limit than kMaxPicturePixels (the fuzz
// targets use it to keep each input fast). Sequential Huffman-coded JPEG
// pictures, which decode reduced, and the pictures read row by row whose
// bytes bound their work (above) are bounded by their data instead.
Picture DecodePicture(const QByteArray& bytes, qint64 maxPixels);
