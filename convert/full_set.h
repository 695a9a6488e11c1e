#pragma once
// The full icon set: the sizes today's Windows shows (16 to 256), 32 bits with
// soft edges, saved as the second file type of the save dialog.
//
// Its images come from the same exact area average as the icon cells: each
// pixel's alpha is the coverage (rounded half up, as the cells are) and its
// colour the average colour, not premultiplied. The 16 and 32 images take
// what the editor committed into the icon: a painted cell is opaque in its
// colour, a cell made transparent has alpha 0, and an untouched cell keeps
// its converted colour and alpha. The other sizes come from the picture.
#include "convert/icon_conversion.h"
#include "icon/full_icon.h"
#include "icon/icon_templates.h"

#include <functional>
#include <span>
#include <vector>

struct Picture;

// The sizes of the full set the window saves, smallest first.
inline constexpr int kFullSetSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The images of the full set for a conversion: 16 and 24 from `small`, 32
// and up from `large` (the same picture in the one-image forms). A size
// larger than its picture's larger side is left out (it would add bytes, not
// detail), but 16 and 32 are always there.
std::vector<RgbaImage> FullSetImages(const Picture& small, const Picture& large, Fit fit = Fit::Stretch);

// The images of a full set of `sizes` (each 1 to 256, none twice), in that
// order, each from the picture `pictureFor` gives for its size, fitted by
// `fit` (FittedImage). With `leaveOutEnlarged`, sizes larger than their
// picture's larger side are left out as above, but 16 and 32 are always
// there; else every size is there. Empty when a size cannot be made.
std::vector<RgbaImage> FullSetImages(std::span<const int> sizes, const std::function<const Picture&(int)>& pictureFor,
                                     Fit fit, bool leaveOutEnlarged);

// The picture that gives size n of a full set made of `pictures` (one or
// more, in the order given):
//  - one picture: every size;
//  - two: the sizes below 32 from the first, the others from the second, as
//    the window's two-image form makes them;
//  - three or more: a picture of exactly n x n pixels gives size n as drawn
//    (the first such); every other size comes from the largest picture, a
//    drawing (SVG) counting as larger than any other (the first of equals).
const Picture& PictureForSize(int n, std::span<const Picture> pictures);

// The full set's .ico file of a conversion's `images` whose classic icon is
// now `icon`: its 16 and 32 images take the cells the editor changed there.
// Empty when there is no icon.
ByteBuffer MakeFullSetIcon(ByteView icon, const std::vector<RgbaImage>& images);
