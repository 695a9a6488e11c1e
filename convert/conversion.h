#pragma once
// The main window's conversion: the pictures of 位图画板1 (and 位图画板2)
// made into icon bytes by the conversion every run of the program shares
// (icon_conversion.h), and their cells drawn on the icon canvases as the
// preview of the result.
#include "shell/app_state.h"

class MainWindow;

// Pixels16 from 位图画板1, shown in 图标画板1; OutputIcon a single 16x16 icon.
void ConvertSingle16(MainWindow& window);
// Pixels32 from 位图画板1, shown in 图标画板2; OutputIcon a single 32x32 icon.
void ConvertSingle32(MainWindow& window);
// Pixels16 from 位图画板1 (图标画板1), then Pixels32 from 位图画板2 (图标画板2);
// OutputIcon the two-image icon.
void ConvertBoth(MainWindow& window);

// The full set's .ico file for the icon in `state`: its converted images,
// with the 16 and 32 images as the editor left OutputIcon. Empty when there
// is no icon.
ByteBuffer MakeFullSetIcon(const AppState& state);
