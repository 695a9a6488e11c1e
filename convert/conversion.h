#pragma once
// Turning the loaded pictures into icon bytes: each picture is scaled to the
// icon size, drawn on a clean icon canvas, the canvas captured, and the
// capture's pixel array and the picture's transparency written into an icon
// template.
#include "icon/icon_templates.h"

#include <vector>

class Canvas;
class MainWindow;

// What one rendering gives: the pixel array (bottom row first, blue-green-red,
// transparent cells 0, 0, 0) and which cells are transparent, n x n, screen
// row by screen row from the top.
struct IconCapture {
    ByteBuffer pixels;
    std::vector<bool> transparent;
};

// Scales the background picture of `source` to n x n, draws it on `target`
// cleared of everything drawn or set on it before, captures `target` and keeps
// the last 3*n*n bytes of the capture. A cell that the picture covers less than
// half (its area-averaged alpha below one half) is transparent; every other
// cell is opaque in the picture's average colour there.
IconCapture RenderAndCapture(const Canvas& source, Canvas& target, int n);

// A single n x n icon of the capture: its pixels, and mask bits set on its
// transparent cells.
ByteBuffer MakeMaskedIcon(int n, const IconCapture& capture);

// Pixels16 from 位图画板1 drawn into 图标画板1; OutputIcon a single 16x16 icon.
void ConvertSingle16(MainWindow& window);
// Pixels32 from 位图画板1 drawn into 图标画板2; OutputIcon a single 32x32 icon.
void ConvertSingle32(MainWindow& window);
// Pixels16 from 位图画板1 (图标画板1), then Pixels32 from 位图画板2 (图标画板2);
// OutputIcon the two-image icon.
void ConvertBoth(MainWindow& window);
