#pragma once
// The one record of process-wide state that the handlers of both windows share.
#include "icon/full_icon.h"
#include "icon/icon_templates.h"

#include <cstdint>
#include <optional>
#include <vector>

// A colour grid indexed [row][column]; row 0 is the bottom row of the picture.
using ColourGrid = std::vector<std::vector<Colour>>;

struct AppState {
    ByteBuffer OutputIcon;       // the converted (and maybe edited) .ico file; empty = nothing to save
    ByteBuffer Pixels16;         // 768 bytes of 16x16 pixels, bottom-up B-G-R rows, or empty
    ByteBuffer Pixels32;         // 3072 bytes of 32x32 pixels, or empty
    ColourGrid Grid16;           // the editor's 16x16 colour grid, empty until first built
    ColourGrid Grid32;           // the editor's 32x32 colour grid
    Colour LabelBackColour = 0;  // the editor's tab label background as designed
    Colour CanvasBackColour = 0; // the editor canvas background as designed
    std::int32_t ActiveSize = 0; // 1: the editor shows Grid16, 2: Grid32
    ByteBuffer EditIcon16;       // the single 16x16 icon being edited
    ByteBuffer EditIcon32;       // the single 32x32 icon being edited
    bool Painting = false;       // a stroke is in progress
    Colour PreviewPenColour = 0; // the colour of the painted preview pixels and bytes
    // The full set's images (16 to 256) of the last conversion, as converted;
    // the editor's commits reach its 16 and 32 images only when it is saved.
    std::vector<RgbaImage> FullIconImages;

    // The exit-time release: frees every buffer, in field order.
    void Release()
    {
        OutputIcon = {};
        Pixels16 = {};
        Pixels32 = {};
        Grid16 = {};
        Grid32 = {};
        EditIcon16 = {};
        EditIcon32 = {};
        FullIconImages = {};
    }
};
