/*
 * Shrinks the first frame of a GIF while decoding it, through giflib when VANTREL_HAVE_LIBGIF is
 * defined; otherwise a stub reports that there is no reader. The file's bytes reach giflib through
 * a read callback, the records before the first image yield the transparent index, and each row of
 * the logical screen is then built as 32-bit pixels and added to an area average. Rows must be
 * added from top to bottom, which is why an interlaced frame is decoded in full first.
 */
#include "ui/decode/gif_reader.h"

#ifndef VANTREL_HAVE_LIBGIF

bool HaveGifReader() { return false; }

QImage ReadGifReduced(const QByteArray&, QSize, QString* error, QList<QImage>*)
{
    *error = QStringLiteral("no GIF reader");
    return {};
}

#else

#include "ui/decode/reduced.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A read position in the caller's bytes, which are not copied and must outlive the giflib handle.
struct Input {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
};

// Copies at most what is left and returns that count; at the end of the data the short count makes
// giflib report a failure.
int Read(GifFileType* gif, GifByteType* out, int length)
{
    auto* in = static_cast<Input*>(gif->UserData);
    const std::size_t n = std::min(std::size_t(std::max(length, 0)), in->size - in->at);
    std::memcpy(out, in->data + in->at, n);
    in->at += n;
    return int(n);
}

// giflib reports errors by return codes: this closes the file on every path.
struct GifFile {
    GifFileType* gif = nullptr;
    ~GifFile()
    {
        // Null when DGifOpen failed, and then there is nothing to close.
        if (gif)
            DGifCloseFile(gif, nullptr);
    }
};

// The index is not checked here: callers keep it below the map's ColorCount.
QRgb ColourOf(const ColorMapObject* map, int i)
{
    const GifColorType& c = map->Colors[i];
    return qRgb(c.Red, c.Green, c.Blue);
}

// Reaches the first image descriptor; the transparent index of the graphic
// control extension before it, or -1.
bool FirstFrame(GifFileType* gif, int* transparent)
{
    *transparent = NO_TRANSPARENT_COLOR;
    while (true) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) != GIF_OK)
            return false;
        if (type == IMAGE_DESC_RECORD_TYPE)
            return DGifGetImageDesc(gif) == GIF_OK;
        // The terminator record also ends up here, so a GIF without an image fails.
        if (type != EXTENSION_RECORD_TYPE)
            return false;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) != GIF_OK)
            return false;
        // block[0] is the length of the sub-block and its data starts at block + 1. A later
        // control block replaces the index of an earlier one.
        if (code == GRAPHICS_EXT_FUNC_CODE && block) {
            GraphicsControlBlock control;
            if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                *transparent = control.TransparentColor;
        }
        // The remaining sub-blocks must be read up to the null that ends them before the next
        // record can be read.
        while (block)
            if (DGifGetExtensionNext(gif, &block) != GIF_OK)
                return false;
    }
}

}  // namespace

bool HaveGifReader() { return true; }

QImage ReadGifReduced(const QByteArray& bytes, QSize size, QString* error, QList<QImage>* averages)
{
    auto fail = [&](const char* why) {
        *error = QString::fromLatin1(why);
        return QImage();
    };
    Input input{reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), 0};
    GifFile file;
    int code = 0;
    file.gif = DGifOpen(&input, Read, &code);
    GifFileType* gif = file.gif;
    int transparent = NO_TRANSPARENT_COLOR;
    if (!gif || !FirstFrame(gif, &transparent))
        return fail("damaged GIF data");
    const GifImageDesc& frame = gif->Image;
    const auto sw = std::uint32_t(gif->SWidth), sh = std::uint32_t(gif->SHeight);
    const auto left = std::uint32_t(frame.Left), top = std::uint32_t(frame.Top);
    const auto fw = std::uint32_t(frame.Width), fh = std::uint32_t(frame.Height);
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    const bool covers = left == 0 && top == 0 && fw == sw && fh == sh;
    // The frame must be non-empty and lie inside the screen. One that covers only part of it also
    // needs the global map, even if it has its own, since the rest of the screen may take its
    // colour from there.
    if (fw == 0 || fh == 0 || left + fw > sw || top + fh > sh || !map || (!covers && !gif->SColorMap))
        return fail("unsupported GIF");

    // Every index's colour, as Qt gives it.
    const bool alpha = transparent != NO_TRANSPARENT_COLOR;
    // One entry for every value a byte can hold, so an index beyond the palette still finds a
    // colour: white, fully transparent when the frame has transparency.
    std::array<QRgb, 256> colours;
    colours.fill(alpha ? 0x00FFFFFFu : 0xFFFFFFFFu);
    for (int i = 0; i < std::min(map->ColorCount, 256); ++i)
        colours[std::size_t(i)] = ColourOf(map, i);
    // Comes after the palette copy, which would otherwise make this entry opaque again.
    if (alpha && transparent >= 0 && transparent < 256)
        colours[std::size_t(transparent)] = 0;
    const int background = gif->SBackGroundColor;
    const QRgb outside = alpha ? 0
                         : gif->SColorMap && background < gif->SColorMap->ColorCount ? ColourOf(gif->SColorMap, background)
                                                                                   : 0xFFFFFFFFu;

    AreaAverage average;
    if (!StartReduced(average, Footprints::Whole(sw, std::uint32_t(size.width())),
                      Footprints::Whole(sh, std::uint32_t(size.height())), alpha, std::size_t(sw) * 4))
        return fail("out of memory");
    // An interlaced frame's rows come in four passes: hold its indices.
    std::vector<GifPixelType> indices(frame.Interlace ? std::size_t(fw) * fh : fw);
    if (frame.Interlace) {
        // For a frame 10 rows high the passes fill rows 0 and 8, then 4, then 2 and 6, then 1, 3,
        // 5, 7 and 9.
        static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (std::uint32_t y = kStart[pass]; y < fh; y += kStep[pass])
                if (DGifGetLine(gif, indices.data() + std::size_t(y) * fw, int(fw)) != GIF_OK)
                    return fail("damaged GIF data");
    }
    // Runs over the screen, not the frame: the average was set up for sh rows, so those above and
    // below the frame are added too.
    for (std::uint32_t y = 0; y < sh; ++y) {
        auto* out = reinterpret_cast<QRgb*>(average.row());
        if (y < top || y >= top + fh) {
            std::fill(out, out + sw, outside);
        } else {
            // Without interlacing the buffer holds a single row, overwritten by each read.
            const GifPixelType* line = indices.data();
            if (frame.Interlace)
                line += std::size_t(y - top) * fw;
            else if (DGifGetLine(gif, indices.data(), int(fw)) != GIF_OK)
                return fail("damaged GIF data");
            // With a screen 10 wide and a frame 5 wide at left 2, pixels 0-1 and 7-9 get the
            // outside colour and 2-6 the frame's.
            std::fill(out, out + left, outside);
            for (std::uint32_t x = 0; x < fw; ++x)
                out[left + x] = colours[line[x]];
            std::fill(out + left + fw, out + sw, outside);
        }
        // The pixel type has to agree with the alpha flag given to StartReduced.
        if (alpha)
            average.addRow<pixel::Argb32>();
        else
            average.addRow<pixel::Rgb32>();
    }
    return FinishReduced(average, 1, averages);
}

#endif
