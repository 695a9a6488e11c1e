#include "convert/conversion.h"

#include "convert/full_set.h"
#include "shell/main_window.h"
#include "ui/canvas.h"
#include "picture/resample.h"

namespace {
// The picture as icon cells: scaled to n x n by the linear-light area average,
// then each cell made fully opaque in its average colour or, when less than
// half covered, fully transparent. An icon cell has no partial transparency,
// and a cell blended over anything would take on a fringe of that colour.
QImage IconCells(const Picture& picture, int n)
{
    QImage cells = ScalePicture(picture.bestFor(QSize(n, n)), n, n);
    if (cells.isNull())
        return {};
    for (int y = 0; y < n; ++y) {
        auto* line = reinterpret_cast<QRgb*>(cells.scanLine(y));
        for (int x = 0; x < n; ++x)
            // The filter rounds coverage to 8 bits: below 128 is below one half.
            line[x] = qAlpha(line[x]) < 128 ? 0 : (line[x] | 0xFF000000u);
    }
    return cells;
}
}  // namespace

IconCapture RenderAndCapture(const Canvas& source, Canvas& target, int n)
{
    const QImage cells = IconCells(source.backgroundDecoded(), n);
    // A clean canvas: neither an earlier conversion nor an icon committed from
    // the editor may show through the transparent cells of this one.
    target.setBackgroundPicture({});
    target.drawImage(cells, 0, 0);

    IconCapture result;
    const QByteArray bmp = target.capture();
    // A 24-bit bottom-up BMP ends with its pixel array, and rows of 16 or 32
    // pixels (48 or 96 bytes) need no padding, so the tail is the icon's array.
    const qsizetype size = qsizetype(icon_layout::PixelArraySize(n));
    if (size == 0 || bmp.size() < size || cells.size() != QSize(n, n))
        return result;
    const auto* tail = reinterpret_cast<const std::uint8_t*>(bmp.constData()) + (bmp.size() - size);
    result.pixels.assign(tail, tail + size);
    result.transparent.assign(std::size_t(n * n), false);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (qAlpha(cells.pixel(x, y)) != 0)
                continue;
            // The canvas shows its own colour there; the icon stores black and the mask bit.
            result.transparent[std::size_t(y * n + x)] = true;
            const std::size_t o = std::size_t(3 * n * (n - 1 - y) + 3 * x);
            std::copy(TransparentPixel.begin(), TransparentPixel.end(), result.pixels.begin() + std::ptrdiff_t(o));
        }
    }
    return result;
}

ByteBuffer MakeMaskedIcon(int n, const IconCapture& capture)
{
    ByteBuffer icon = MakeSingleIcon(n, capture.pixels);
    if (icon.empty())
        return icon;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (capture.transparent[std::size_t(y * n + x)])
                SetMaskBit(icon, n, x, y, true);
    return icon;
}

void ConvertSingle16(MainWindow& window)
{
    AppState& state = window.state;
    const IconCapture capture = RenderAndCapture(*window.位图画板1, *window.图标画板1, 16);
    state.Pixels16 = capture.pixels;
    state.OutputIcon = MakeMaskedIcon(16, capture);
    const Picture& picture = window.位图画板1->backgroundDecoded();
    state.FullIconImages = FullSetImages(picture, picture);
}

void ConvertSingle32(MainWindow& window)
{
    AppState& state = window.state;
    const IconCapture capture = RenderAndCapture(*window.位图画板1, *window.图标画板2, 32);
    state.Pixels32 = capture.pixels;
    state.OutputIcon = MakeMaskedIcon(32, capture);
    const Picture& picture = window.位图画板1->backgroundDecoded();
    state.FullIconImages = FullSetImages(picture, picture);
}

void ConvertBoth(MainWindow& window)
{
    AppState& state = window.state;
    const IconCapture capture16 = RenderAndCapture(*window.位图画板1, *window.图标画板1, 16);
    state.Pixels16 = capture16.pixels;
    const IconCapture capture32 = RenderAndCapture(*window.位图画板2, *window.图标画板2, 32);
    state.Pixels32 = capture32.pixels;
    // The two images with their masks, under the two-image directory.
    state.OutputIcon = SpliceIntoBothIcon(TemplateBoth(), MakeMaskedIcon(16, capture16), MakeMaskedIcon(32, capture32));
    state.FullIconImages = FullSetImages(window.位图画板1->backgroundDecoded(), window.位图画板2->backgroundDecoded());
}
