#include "convert/icon_conversion.h"

#include "convert/full_set.h"
#include "picture/picture.h"
#include "picture/resample.h"

#include <algorithm>

QImage FittedImage(const Picture& picture, int n, Fit fit)
{
    if (fit == Fit::Stretch)
        return ScalePicture(picture.bestFor(QSize(n, n)), n, n);
    const QSize size = AverageSize(n, picture.fullSize, true);
    const QImage fitted = ScalePicture(picture.bestFor(size), size.width(), size.height());
    if (fitted.isNull())
        return {};
    if (fitted.size() == QSize(n, n))
        return fitted;
    // Centred to whole pixels, as the picture's own pixels lie on whole pixels.
    QImage square(n, n, QImage::Format_ARGB32);
    if (square.isNull())
        return {};
    square.fill(0);
    const int left = (n - size.width()) / 2, top = (n - size.height()) / 2;
    for (int y = 0; y < size.height(); ++y)
        std::copy_n(fitted.constScanLine(y), 4 * size.width(), square.scanLine(top + y) + 4 * left);
    return square;
}

QImage IconCells(const Picture& picture, int n, Fit fit)
{
    // An icon cell has no partial transparency, and a cell blended over
    // anything would take on a fringe of that colour.
    QImage cells = FittedImage(picture, n, fit);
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

IconCapture CaptureOfCells(const QImage& cells, int n)
{
    IconCapture result;
    const std::size_t size = icon_layout::PixelArraySize(n);
    if (size == 0 || cells.size() != QSize(n, n))
        return result;
    result.pixels.assign(size, 0);
    result.transparent.assign(std::size_t(n * n), false);
    for (int y = 0; y < n; ++y) {
        // Rows of 16 or 32 pixels (48 or 96 bytes) need no padding.
        std::uint8_t* row = result.pixels.data() + std::size_t(3 * n * (n - 1 - y));
        for (int x = 0; x < n; ++x) {
            const QRgb cell = cells.pixel(x, y);
            std::uint8_t* p = row + 3 * x;
            if (qAlpha(cell) == 0) {
                // The canvas shows its own colour there; the icon stores black and the mask bit.
                result.transparent[std::size_t(y * n + x)] = true;
                std::copy(TransparentPixel.begin(), TransparentPixel.end(), p);
                continue;
            }
            p[0] = std::uint8_t(qBlue(cell));
            p[1] = std::uint8_t(qGreen(cell));
            p[2] = std::uint8_t(qRed(cell));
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

ConvertedIcon ConvertPictures(IconSize size, const Picture& first, const Picture& second, Fit fit)
{
    ConvertedIcon result;
    // One image of `n` cells from `picture`, into its cells and pixel array.
    auto image = [fit](const Picture& picture, int n, QImage& cells, ByteBuffer& pixels) {
        cells = IconCells(picture, n, fit);
        IconCapture capture = CaptureOfCells(cells, n);
        pixels = capture.pixels;
        return capture;
    };
    switch (size) {
    case IconSize::Single16:
        result.icon = MakeMaskedIcon(16, image(first, 16, result.cells16, result.pixels16));
        result.fullImages = FullSetImages(first, first, fit);
        break;
    case IconSize::Single32:
        result.icon = MakeMaskedIcon(32, image(first, 32, result.cells32, result.pixels32));
        result.fullImages = FullSetImages(first, first, fit);
        break;
    case IconSize::Both: {
        const IconCapture capture16 = image(first, 16, result.cells16, result.pixels16);
        const IconCapture capture32 = image(second, 32, result.cells32, result.pixels32);
        // The two images with their masks, under the two-image directory.
        result.icon = SpliceIntoBothIcon(TemplateBoth(), MakeMaskedIcon(16, capture16), MakeMaskedIcon(32, capture32));
        result.fullImages = FullSetImages(first, second, fit);
        break;
    }
    }
    return result;
}

ByteBuffer IconFileBytes(IconSize size, bool fullSet, const Picture& first, const Picture& second, Fit fit)
{
    if (first.isNull() || (size == IconSize::Both && second.isNull()))
        return {};
    const ConvertedIcon converted = ConvertPictures(size, first, second, fit);
    return fullSet ? MakeFullSetIcon(converted.icon, converted.fullImages) : converted.icon;
}
