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
#include "icon/full_icon.h"
#include "icon/icon_templates.h"

#include <vector>

struct Picture;

// The images of the full set for a conversion: 16 and 24 from `small`, 32
// and up from `large` (the same picture in the one-image forms). A size
// larger than its picture's larger side is left out (it would add bytes, not
// detail), but 16 and 32 are always there.
std::vector<RgbaImage> FullSetImages(const Picture& small, const Picture& large);

// The full set's .ico file of a conversion's `images` whose classic icon is
// now `icon`: its 16 and 32 images take the cells the editor changed there.
// Empty when there is no icon.
ByteBuffer MakeFullSetIcon(ByteView icon, const std::vector<RgbaImage>& images);
