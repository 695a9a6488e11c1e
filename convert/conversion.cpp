#include "convert/conversion.h"

#include "shell/main_window.h"
#include "ui/canvas.h"

ByteBuffer RenderAndCapture(const Canvas& source, Canvas& target, int n)
{
    target.drawPicture(source.backgroundDecoded(), 0, 0, n, n);
    const QByteArray bmp = target.capture();
    // A 24-bit bottom-up BMP ends with its pixel array, and rows of 16 or 32
    // pixels (48 or 96 bytes) need no padding, so the tail is the icon's array.
    const qsizetype size = qsizetype(icon_layout::PixelArraySize(n));
    if (size == 0 || bmp.size() < size)
        return {};
    const auto* tail = reinterpret_cast<const std::uint8_t*>(bmp.constData()) + (bmp.size() - size);
    return ByteBuffer(tail, tail + size);
}

void ConvertSingle16(MainWindow& window)
{
    AppState& state = window.state;
    state.Pixels16 = RenderAndCapture(*window.位图画板1, *window.图标画板1, 16);
    state.OutputIcon = MakeSingleIcon(16, state.Pixels16);
}

void ConvertSingle32(MainWindow& window)
{
    AppState& state = window.state;
    state.Pixels32 = RenderAndCapture(*window.位图画板1, *window.图标画板2, 32);
    state.OutputIcon = MakeSingleIcon(32, state.Pixels32);
}

void ConvertBoth(MainWindow& window)
{
    AppState& state = window.state;
    state.Pixels16 = RenderAndCapture(*window.位图画板1, *window.图标画板1, 16);
    state.Pixels32 = RenderAndCapture(*window.位图画板2, *window.图标画板2, 32);
    state.OutputIcon = MakeBothIcon(state.Pixels16, state.Pixels32);
}
