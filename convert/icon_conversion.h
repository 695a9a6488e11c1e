#pragma once
// Turning decoded pictures into icon bytes, without any window: the main
// window's 转换 and 保存 and the command line both come here, so the same
// pictures in the same form give the same file byte for byte.
//
// Each picture is scaled to the icon size by the linear-light area average,
// and each cell made opaque in its average colour or, when less than half
// covered, transparent. The cells' pixel array is what a 24-bit capture of
// them drawn on a clean canvas holds, with the icon's black under a set mask
// bit where a cell is transparent.
#include "icon/full_icon.h"
#include "icon/icon_templates.h"

#include <QImage>

#include <vector>

struct Picture;

// What one icon image gives: the pixel array (bottom row first, blue-green-red,
// transparent cells 0, 0, 0) and which cells are transparent, n x n, screen
// row by screen row from the top.
struct IconCapture {
    ByteBuffer pixels;
    std::vector<bool> transparent;
};

// How a picture that is not square fills an icon's square.
enum class Fit {
    Stretch,  // stretched to the square, as the window makes every icon
    Pad,      // its aspect ratio kept, centred on a transparent square
};

// The decoded sides the fit needs: with Pad, each side's average keeps the
// picture's aspect (DecodeOptions::keepAspect).
inline bool KeepsAspect(Fit fit) { return fit == Fit::Pad; }

// The picture as an n x n image, QImage::Format_ARGB32, colour not
// premultiplied, fitted by `fit`: the exact average of the picture at its
// size there when the decode made it (for Pad the picture fitted into the
// square by AverageSize, whole pixels of it centred, the rest transparent),
// else what ScalePicture makes of the image nearest that size. Null for a
// null picture.
QImage FittedImage(const Picture& picture, int n, Fit fit);

// The picture as n x n icon cells, QImage::Format_ARGB32: each cell opaque in
// its average colour, or 0 (fully transparent) when less than half covered.
// Null for a null picture.
QImage IconCells(const Picture& picture, int n, Fit fit = Fit::Stretch);

// The pixel array and transparency of n x n cells as IconCells makes them;
// empty when `cells` is not n x n or n is not an icon size.
IconCapture CaptureOfCells(const QImage& cells, int n);

// A single n x n icon of the capture: its pixels, and mask bits set on its
// transparent cells. Empty when the capture is.
ByteBuffer MakeMaskedIcon(int n, const IconCapture& capture);

// Everything one conversion makes.
struct ConvertedIcon {
    ByteBuffer icon;      // the classic icon of the form (894, 3262 or 4150 bytes); empty on failure
    ByteBuffer pixels16;  // the 16x16 pixel array, empty when the form has none
    ByteBuffer pixels32;  // the 32x32 pixel array, empty when the form has none
    QImage cells16;       // the cells of the 16x16 image, for its preview; null when none
    QImage cells32;
    std::vector<RgbaImage> fullImages;  // the full set's images (full_set.h)
};

// One conversion in `size`: Single16 and Single32 take `first` only; Both
// takes the 16x16 image from `first` and the 32x32 image from `second`.
// The full set's images come from the same pictures: 16 and 24 from the
// 16x16 image's picture, 32 and up from the 32x32 image's.
ConvertedIcon ConvertPictures(IconSize size, const Picture& first, const Picture& second, Fit fit = Fit::Stretch);

// The icon file the window saves right after converting `first` (and, for
// Both, `second`) in `size`: the classic icon, or with `fullSet` the full
// icon set. Empty when a picture does not decode.
ByteBuffer IconFileBytes(IconSize size, bool fullSet, const Picture& first, const Picture& second,
                         Fit fit = Fit::Stretch);
