#include "picture/gif_reader.h"

#include "picture/reader.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Input {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
};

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
        if (gif)
            DGifCloseFile(gif, nullptr);
    }
};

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
        if (type != EXTENSION_RECORD_TYPE)
            return false;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) != GIF_OK)
            return false;
        if (code == GRAPHICS_EXT_FUNC_CODE && block) {
            GraphicsControlBlock control;
            if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                *transparent = control.TransparentColor;
        }
        while (block)
            if (DGifGetExtensionNext(gif, &block) != GIF_OK)
                return false;
    }
}


// Every index's colour, as Qt gives it, and the screen's colour around the
// frame.
struct Colours {
    bool alpha = false;
    std::array<QRgb, 256> of{};
    QRgb outside = 0;
};

// A screen row: the frame's indices `line` in their colours between
// `outside` left and right (none where the frame covers the screen).
void ScreenRow(const Colours& c, const GifPixelType* line, std::uint32_t left, std::uint32_t fw, std::uint32_t sw,
               QRgb* out)
{
    std::fill(out, out + left, c.outside);
    for (std::uint32_t x = 0; x < fw; ++x)
        out[left + x] = c.of[line[x]];
    std::fill(out + left + fw, out + sw, c.outside);
}

// An interlaced frame's rows come in four passes (every eighth row from the
// first, every eighth from the fifth, every fourth from the third, every
// second from the second). Each screen row is summed as it comes, in any
// order (AreaAverage::takeScattered), where the average's open sums take
// less than the frame's indices would; else the indices are held (a byte a
// pixel) and the rows summed in order.
constexpr std::uint32_t kPassStart[] = {0, 4, 2, 1}, kPassStep[] = {8, 8, 4, 2};

template <class L>
Picture ReadInterlaced(GifFileType* gif, const Colours& c, PictureSink& sink)
{
    const GifImageDesc& frame = gif->Image;
    const auto sw = std::uint32_t(gif->SWidth), sh = std::uint32_t(gif->SHeight);
    const auto left = std::uint32_t(frame.Left), top = std::uint32_t(frame.Top);
    const auto fw = std::uint32_t(frame.Width), fh = std::uint32_t(frame.Height);
    AreaAverage& average = sink.average();
    DecodeControl& control = sink.control();
    auto* out = reinterpret_cast<QRgb*>(average.row());
    const double from = control.stageFrom(), to = control.stageTo();
    const bool scattered = average.scatteredBytes<L>() < std::int64_t(fw) * fh;
    std::vector<GifPixelType> indices(scattered ? fw : std::size_t(fw) * fh);
    if (!scattered)
        control.setStage(from, (from + to) / 2);
    // The open sums are taken once the data gives a row: a header alone
    // claims nothing.
    bool open = false;
    std::uint32_t done = 0;
    for (int pass = 0; pass < 4; ++pass)
        for (std::uint32_t y = kPassStart[pass]; y < fh; y += kPassStep[pass]) {
            if (sink.stopped())
                return Stopped(control);
            GifPixelType* line = indices.data() + (scattered ? 0 : std::size_t(y) * fw);
            if (DGifGetLine(gif, line, int(fw)) != GIF_OK)
                return Refused(why::kDamaged);
            if (!scattered) {
                control.progress(double(++done) / fh);
                continue;
            }
            if (!open) {
                if (!average.takeScattered<L>())
                    return OutOfMemory();
                open = true;
                std::fill(out, out + sw, c.outside);
                if (top > 0)
                    average.addScattered<L>(average.row(), 0, 0, 1, sw, top);
                if (top + fh < sh)
                    average.addScattered<L>(average.row(), top + fh, 0, 1, sw, sh - top - fh);
            }
            ScreenRow(c, line, left, fw, sw, out);
            average.addScattered<L>(average.row(), top + y, 0, 1, sw);
        }
    if (scattered)
        return sink.finish();
    control.setStage((from + to) / 2, to);
    for (std::uint32_t y = 0; y < sh; ++y) {
        if (sink.stopped())
            return Stopped(control);
        out = reinterpret_cast<QRgb*>(average.row());  // the average hands out a new row each time
        if (y < top || y >= top + fh)
            std::fill(out, out + sw, c.outside);
        else
            ScreenRow(c, indices.data() + std::size_t(y - top) * fw, left, fw, sw, out);
        average.addRow<L>();
    }
    return sink.finish();
}

// The first frame, a row at a time.
Picture ReadGifRows(const QByteArray& bytes, const DecodeOptions& options)
{
    Input input{reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), 0};
    GifFile file;
    int code = 0;
    file.gif = DGifOpen(&input, Read, &code);
    GifFileType* gif = file.gif;
    int transparent = NO_TRANSPARENT_COLOR;
    if (!gif || !FirstFrame(gif, &transparent))
        return Refused(why::kDamaged);
    const GifImageDesc& frame = gif->Image;
    const auto sw = std::uint32_t(gif->SWidth), sh = std::uint32_t(gif->SHeight);
    const auto left = std::uint32_t(frame.Left), top = std::uint32_t(frame.Top);
    const auto fw = std::uint32_t(frame.Width), fh = std::uint32_t(frame.Height);
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    const bool covers = left == 0 && top == 0 && fw == sw && fh == sh;
    if (fw == 0 || fh == 0 || left + fw > sw || top + fh > sh || !map || (!covers && !gif->SColorMap))
        return Refused(why::kDamaged);

    Colours c;
    c.alpha = transparent != NO_TRANSPARENT_COLOR;
    c.of.fill(c.alpha ? 0x00FFFFFFu : 0xFFFFFFFFu);
    for (int i = 0; i < std::min(map->ColorCount, 256); ++i)
        c.of[std::size_t(i)] = ColourOf(map, i);
    if (c.alpha && transparent >= 0 && transparent < 256)
        c.of[std::size_t(transparent)] = 0;
    const int background = gif->SBackGroundColor;
    c.outside = c.alpha                                                              ? 0
                : gif->SColorMap && background < gif->SColorMap->ColorCount ? ColourOf(gif->SColorMap, background)
                                                                                     : 0xFFFFFFFFu;

    PictureSink sink(options);
    if (!sink.start(QSize(int(sw), int(sh)), c.alpha, std::size_t(sw) * 4))
        return sink.notStarted();
    if (frame.Interlace)
        return c.alpha ? ReadInterlaced<pixel::Argb32>(gif, c, sink) : ReadInterlaced<pixel::Rgb32>(gif, c, sink);
    AreaAverage& average = sink.average();
    std::vector<GifPixelType> line(fw);
    for (std::uint32_t y = 0; y < sh; ++y) {
        if (sink.stopped())
            return Stopped(sink.control());
        auto* out = reinterpret_cast<QRgb*>(average.row());
        if (y < top || y >= top + fh) {
            std::fill(out, out + sw, c.outside);
        } else {
            if (DGifGetLine(gif, line.data(), int(fw)) != GIF_OK)
                return Refused(why::kDamaged);
            ScreenRow(c, line.data(), left, fw, sw, out);
        }
        if (c.alpha)
            average.addRow<pixel::Argb32>();
        else
            average.addRow<pixel::Rgb32>();
    }
    return sink.finish();
}

}  // namespace

bool LooksLikeGif(const QByteArray& bytes)
{
    return bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a");
}

// Finds the first frame and checks that its data is all there: the logical
// screen, the first image descriptor and its LZW sub-blocks up to the
// terminator. Later frames are never decoded.
Picture ReadGif(const QByteArray& bytes, const DecodeOptions& options)
{
    const auto* p = bytes::Of(bytes);
    const qint64 n = bytes.size();
    if (n < 13)
        return Refused(why::kIncomplete);
    const qint64 screenWidth = bytes::Le16(p + 6), screenHeight = bytes::Le16(p + 8);
    const int flags = p[10];
    const bool globalColours = flags & 0x80;
    qint64 at = 13;
    if (globalColours)
        at += 3 * (qint64(2) << (flags & 7));
    // Skips sub-blocks up to their terminator; the bytes they hold.
    auto skipSubBlocks = [&](qint64& pos) -> qint64 {
        qint64 held = 0;
        while (true) {
            if (pos >= n)
                return -1;
            const int len = p[pos++];
            if (len == 0)
                return held;
            pos += len;
            held += len;
        }
    };
    while (true) {
        if (at >= n)
            return Refused(why::kIncomplete);
        const int block = p[at++];
        if (block == 0x21) {  // extension: label, sub-blocks
            ++at;
            if (skipSubBlocks(at) < 0)
                return Refused(why::kIncomplete);
        } else if (block == 0x2C) {  // image descriptor
            if (at + 9 > n)
                return Refused(why::kIncomplete);
            const qint64 left = bytes::Le16(p + at), top = bytes::Le16(p + at + 2);
            const qint64 w = bytes::Le16(p + at + 4), h = bytes::Le16(p + at + 6);
            const int imageFlags = p[at + 8];
            at += 9;
            if (imageFlags & 0x80)
                at += 3 * (qint64(2) << (imageFlags & 7));
            ++at;  // LZW minimum code size
            const qint64 coded = at > n ? -1 : skipSubBlocks(at);
            if (coded < 0)
                return Refused(why::kIncomplete);
            if (w == 0 || h == 0)
                return Refused(why::kDamaged);
            // Qt's size for a frame that reaches beyond the screen.
            const qint64 width = std::max(screenWidth, left + w), height = std::max(screenHeight, top + h);
            if (width == 0 || height == 0)
                return Refused(why::kDamaged);
            // The reader of gif_reader.h takes a frame inside the screen
            // with a colour table (and the screen's where the frame leaves
            // some of it uncovered); Qt's reader the rest.
            const bool inside = left + w <= screenWidth && top + h <= screenHeight;
            const bool covered = left == 0 && top == 0 && w == screenWidth && h == screenHeight;
            const bool streamable = inside && ((imageFlags & 0x80) || globalColours) &&
                                    (covered || globalColours);
            return streamable ? ReadGifRows(bytes, options) : ReadWithQt(bytes, "gif", options);
        } else if (block == 0x3B) {
            return Refused("GIF 文件中没有图像");
        } else {
            return Refused(why::kDamaged);
        }
    }
}

