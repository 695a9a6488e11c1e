#pragma once
// Decoded pictures. A picture that could not be decoded is null, says why, and
// draws nothing.
//
// The format is recognised by the bytes (never the file name): BMP, JPEG, GIF,
// TIFF, PCX, ICO, CUR, PNG, WebP, AVIF, HEIC, JPEG XL and SVG (a drawing,
// rendered to pixels first: svg_reader.h). Each format has one reader (its own file beside
// this one), used at every size: it checks the header against the bytes
// really there, decodes a row at a time into the area average
// (area_average.h) and refuses what it cannot read. Nothing but the bytes
// decides which reader runs or how.
//
// A picture comes out as:
//  - `averages`: the exact linear-light area average of the whole picture at
//    every icon size (kIconSides, or the sides the decode is asked for, each
//    of the size AverageSize gives), each rounded once to 8 bits; a picture
//    narrower or lower than a size is averaged to its own width or height
//    there (the size clipped to the picture's);
//  - `image`: the picture itself when no side exceeds kGridSide, else an
//    average of it fitted into kGridSide x kGridSide, for previews: exact
//    where the picture is long enough for a grid that both the preview's
//    and the icons' sides divide (3:2 and 4:3 photos), else averaged from
//    the icons' grid, within a few codes;
// both QImage::Format_ARGB32 (colour not premultiplied) when the picture has
// alpha, else QImage::Format_RGB32, turned upright by any EXIF or TIFF
// orientation. An icon or cursor file keeps each of its entries whole instead
// (`images`).
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <cstdint>
#include <iterator>

class DecodeControl;

// Why a picture is null. The window and the command line word their messages
// by it: a file that is no picture is told apart from one whose reading failed.
enum class DecodeFailure {
    None,
    NotAPicture,   // no format recognised by the bytes
    Damaged,       // recognised, but its data is broken or cut short
    BeyondLimits,  // recognised, but built as no honest file of its format is
    OutOfMemory,   // the decoding process ran into its memory limit
    TimedOut,      // the decoding process ran past its time limit
    Crashed,       // the decoding process crashed, or was killed from outside
    Cancelled,     // 取消
};

struct Picture {
    QImage image;          // the picture, or its preview-sized average; null when undecodable
    // An icon or cursor's entries (else empty), in the file's order: each one
    // used whole, null where no drawing uses it (icon_reader.h); and the size
    // and bits per pixel of every entry, as its own header gives them.
    QList<QImage> images;
    QList<QSize> sizes;
    QList<int> depths;
    QString error;         // why the bytes could not be decoded, in a few Chinese words
    DecodeFailure failure = DecodeFailure::None;
    QByteArray format;     // the format recognised from the bytes ("png", "ico"...), empty if none
    QSize fullSize;        // the picture's size, upright
    // The exact averages at the icon sizes (see above).
    QList<QImage> averages;

    bool isNull() const { return image.isNull(); }
    // The image that best fits a drawing of `target` size: the exact average
    // of that size (clipped to the picture's) if there is one; for icons the
    // exact size if present, else the smallest larger one, else the largest,
    // among equal sizes the deepest. Else `image`.
    QImage bestFor(QSize target) const;
    // The entry bestFor draws at `target` by `sizes` and `depths`: among the
    // entries decoded, or among all when `all`; -1 when there is none.
    qsizetype entryFor(QSize target, bool all = false) const;
};

// The icon sides every picture is averaged to exactly.
inline constexpr int kIconSides[] = {256, 128, 64, 48, 32, 24, 16};

// How a decode reports and stops, and the sizes it averages to exactly.
struct DecodeOptions {
    // Progress and 取消 (decode_control.h); null for a control of the
    // decode's own.
    DecodeControl* control = nullptr;
    // The icon sides (1 to 256, in any order) the picture is averaged to
    // exactly, into `averages`; a side the grid (kGridSide) does not divide
    // makes the decode average from a finer grid, up to the picture itself.
    // Plain values, so that they can be handed to another process.
    QList<int> sides{std::begin(kIconSides), std::end(kIconSides)};
    // Each side's average keeps the picture's aspect ratio instead of
    // stretching it to the square: AverageSize().
    bool keepAspect = false;
    // `image` as described above, for drawing the picture (the window's
    // previews). Without it `image` is only the largest of the averages: the
    // decode is spared the picture's own image or its preview-sized average,
    // most of what it encodes for a large picture, where nothing draws them
    // (the command line).
    bool preview = true;
};

// The size a picture of `full` size is averaged to for icon side `n`: n x n,
// the picture stretched to the square; with `keepAspect` the picture fitted
// into the square, its longer side n and its shorter n times the ratio,
// rounded, at least 1. The average itself is of this size clipped to the
// picture's own, as bestFor finds it.
QSize AverageSize(int n, QSize full, bool keepAspect);

// Recognises the format by the bytes, not by any file name.
Picture DecodePicture(const QByteArray& bytes, const DecodeOptions& options = {});

// A picture up to this side keeps every pixel in `image`; a larger one is
// averaged there to fit. The average's grid is this size along a longer side,
// which every icon side divides, so the icon averages stay exact.
inline constexpr int kGridSide = 768;
// The largest side of any picture: JPEG's and GIF's own limit, and the
// program's for every format (a PNG's or a TIFF's may claim 2^31 or 2^32).
// Within it, memory decides: a decode runs under the kernel's limit, and an
// honest picture of any size is read if the memory is there.
inline constexpr int kMaxPictureSide = 65535;
// The largest picture file read. A larger file is refused before it is read
// rather than held in memory only to be refused when decoded.
inline constexpr qint64 kMaxPictureFileBytes = qint64(2) << 30;

// The size of `image` for a picture of `full` size: `full` itself when no
// side exceeds kGridSide, else fitted inside kGridSide x kGridSide with its
// aspect ratio.
QSize ReducedDecodeSize(QSize full);
