#pragma once
// Turning the loaded pictures into icon bytes: each picture is drawn scaled
// into its icon canvas, the canvas captured, and the capture's pixel array
// written into an icon template.
#include "icon/icon_templates.h"

class Canvas;
class MainWindow;

// Draws the background picture of `source` scaled to n x n over what `target`
// holds, captures `target` and returns the last 3*n*n bytes of the capture:
// the pixel array, bottom row first, blue-green-red.
ByteBuffer RenderAndCapture(const Canvas& source, Canvas& target, int n);

// Pixels16 from 位图画板1 drawn into 图标画板1; OutputIcon a single 16x16 icon.
void ConvertSingle16(MainWindow& window);
// Pixels32 from 位图画板1 drawn into 图标画板2; OutputIcon a single 32x32 icon.
void ConvertSingle32(MainWindow& window);
// Pixels16 from 位图画板1 (图标画板1), then Pixels32 from 位图画板2 (图标画板2);
// OutputIcon the two-image icon.
void ConvertBoth(MainWindow& window);
