#include "convert/conversion.h"

#include "convert/full_set.h"
#include "convert/icon_conversion.h"
#include "shell/main_window.h"
#include "ui/canvas.h"

namespace {
// The icon cells on their canvas, cleaned first: neither an earlier
// conversion nor an icon committed from the editor may show through the
// transparent cells of this one. The canvas shows exactly the cells whose
// pixel array the icon holds.
void ShowCells(Canvas& target, const QImage& cells)
{
    target.setBackgroundPicture({});
    target.drawImage(cells, 0, 0);
}

void Keep(AppState& state, ConvertedIcon converted)
{
    state.OutputIcon = std::move(converted.icon);
    state.FullIconImages = std::move(converted.fullImages);
}
}  // namespace

void ConvertSingle16(MainWindow& window)
{
    const Picture& picture = window.位图画板1->backgroundDecoded();
    ConvertedIcon converted = ConvertPictures(IconSize::Single16, picture, picture);
    ShowCells(*window.图标画板1, converted.cells16);
    window.state.Pixels16 = converted.pixels16;
    Keep(window.state, std::move(converted));
}

void ConvertSingle32(MainWindow& window)
{
    const Picture& picture = window.位图画板1->backgroundDecoded();
    ConvertedIcon converted = ConvertPictures(IconSize::Single32, picture, picture);
    ShowCells(*window.图标画板2, converted.cells32);
    window.state.Pixels32 = converted.pixels32;
    Keep(window.state, std::move(converted));
}

void ConvertBoth(MainWindow& window)
{
    ConvertedIcon converted = ConvertPictures(IconSize::Both, window.位图画板1->backgroundDecoded(),
                                              window.位图画板2->backgroundDecoded());
    ShowCells(*window.图标画板1, converted.cells16);
    ShowCells(*window.图标画板2, converted.cells32);
    window.state.Pixels16 = converted.pixels16;
    window.state.Pixels32 = converted.pixels32;
    Keep(window.state, std::move(converted));
}

ByteBuffer MakeFullSetIcon(const AppState& state)
{
    return MakeFullSetIcon(state.OutputIcon, state.FullIconImages);
}
