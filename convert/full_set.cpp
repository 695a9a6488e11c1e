/*
 * Builds the 32-bit images of the full icon set from decoded pictures, and merges the editor's
 * changes into them when the set is made into a file. FullSetImages chooses a picture for each
 * size, fits it and flattens it to RGBA bytes. MakeFullSetIcon later compares the 16 and 32 images
 * with the classic icon, cell by cell, and ApplyEdits overwrites just the cells that differ, so
 * soft edges survive elsewhere.
 */
#include "convert/full_set.h"

#include "picture/picture.h"

#include <QImage>

#include <algorithm>
#include <optional>

namespace {

RgbaImage ToRgba(const QImage& image)
{
    RgbaImage out;
    out.size = image.width();
    out.rgba.reserve(std::size_t(image.width()) * std::size_t(image.height()) * 4);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            for (int v : {qRed(p), qGreen(p), qBlue(p), qAlpha(p)})
                out.rgba.push_back(std::uint8_t(v));
        }
    return out;
}

// The classic icon's look of a converted pixel: opaque in its colour when at
// least half covered, else black under a set mask bit, as the conversion
// writes the cells.
struct Cell {
    std::array<std::uint8_t, 3> bgr{};
    bool transparent = false;
    bool operator==(const Cell&) const = default;
};

Cell ClassicOf(const std::uint8_t* rgba)
{
    // This must agree with how the conversion wrote the cell, or untouched cells would look edited
    // and lose their partial alpha.
    if (rgba[3] < full_icon_layout::kAlphaOpaqueFrom)
        return {TransparentPixel, true};
    return {{rgba[2], rgba[1], rgba[0]}, false};
}

std::optional<Cell> CellOf(ByteView icon, int n, int x, int y)
{
    const std::optional<std::size_t> at = PixelOffset(n, x, y);
    const std::optional<bool> mask = MaskBitIsSet(icon, n, x, y);
    // All three colour bytes must lie inside the icon; otherwise the cell counts as unreadable and
    // ApplyEdits leaves it alone.
    if (!at || !mask || *at + 3 > icon.size())
        return std::nullopt;
    return Cell{{icon[*at], icon[*at + 1], icon[*at + 2]}, *mask};
}

// The converted image of size n with the cells the editor changed in the
// single n x n icon `committed`.
void ApplyEdits(RgbaImage& image, ByteView committed)
{
    const int n = image.size;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            std::uint8_t* p = image.rgba.data() + (std::size_t(y) * std::size_t(n) + std::size_t(x)) * 4;
            const std::optional<Cell> now = CellOf(committed, n, x, y);
            if (!now || *now == ClassicOf(p))
                continue;  // untouched: its converted colour and alpha
            if (now->transparent) {
                std::fill(p, p + 4, std::uint8_t(0));
            } else {
                // Icon bytes run blue, green, red and the image's red first, hence the swap. A
                // pixel of alpha 200 painted another colour becomes 255 here.
                p[0] = now->bgr[2], p[1] = now->bgr[1], p[2] = now->bgr[0], p[3] = 255;
            }
        }
}
}  // namespace

std::vector<RgbaImage> FullSetImages(const Picture& small, const Picture& large, Fit fit)
{
    // The spelled-out return type matters: without it the lambda would return a copy, and the
    // reference passed on would dangle.
    return FullSetImages(
        kFullSetSizes, [&](int n) -> const Picture& { return n < 32 ? small : large; }, fit, true);
}

std::vector<RgbaImage> FullSetImages(std::span<const int> sizes, const std::function<const Picture&(int)>& pictureFor,
                                     Fit fit, bool leaveOutEnlarged)
{
    std::vector<RgbaImage> images;
    for (int n : sizes) {
        const Picture& picture = pictureFor(n);
        const int side = std::max(picture.fullSize.width(), picture.fullSize.height());
        // A 40x30 picture gives 16, 24 and 32; a 10x10 one gives 16 and 32 but not 24.
        if (leaveOutEnlarged && n != 16 && n != 32 && n > side)
            continue;
        const QImage fitted = FittedImage(picture, n, fit);
        // A null image has size 0x0 and fails here too; one failed size drops the whole set.
        if (fitted.size() != QSize(n, n))
            return {};
        images.push_back(ToRgba(fitted));
    }
    return images;
}

const Picture& PictureForSize(int n, std::span<const Picture> pictures)
{
    if (pictures.size() == 1)
        return pictures.front();
    if (pictures.size() == 2)
        return n < 32 ? pictures.front() : pictures.back();
    for (const Picture& picture : pictures)
        if (picture.fullSize == QSize(n, n))
            return picture;
    const auto larger = [](const Picture& a, const Picture& b) {
        const bool drawnA = a.format == "svg", drawnB = b.format == "svg";
        if (drawnA != drawnB)
            return drawnA;
        // Widened before multiplying: 50000 x 50000 would overflow an int.
        return qint64(a.fullSize.width()) * a.fullSize.height() > qint64(b.fullSize.width()) * b.fullSize.height();
    };
    const Picture* largest = &pictures.front();
    // The comparison is strict, so the first of equals stays.
    for (const Picture& picture : pictures)
        if (larger(picture, *largest))
            largest = &picture;
    return *largest;
}

ByteBuffer MakeFullSetIcon(ByteView icon, const std::vector<RgbaImage>& converted)
{
    if (icon.empty() || converted.empty())
        return {};
    // Edits go into a copy, so the converted images stay as the baseline for another call.
    std::vector<RgbaImage> images = converted;
    for (RgbaImage& image : images) {
        if (image.size != 16 && image.size != 32)
            continue;
        const ByteBuffer single = SingleIconFrom(icon, image.size);
        if (!single.empty())
            ApplyEdits(image, single);
    }
    return MakeFullIcon(images);
}
