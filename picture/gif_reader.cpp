#include "picture/gif_reader.h"

#include "picture/reader.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// An LZW code of at least 9 bits gives at most a 4094-byte string (its
// table holds 4096 entries), so a byte of coded data gives at most 3640
// indices.
constexpr qint64 kLzwExpansion = 3640;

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


// The first frame, a row at a time.
Picture ReadGifRows(const QByteArray& bytes, const DecodeOptions& options)
{
    auto fail = [](const char* why) { return Refused(why); };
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
    if (fw == 0 || fh == 0 || left + fw > sw || top + fh > sh || !map || (!covers && !gif->SColorMap))
        return fail("unsupported GIF");

    // Every index's colour, as Qt gives it.
    const bool alpha = transparent != NO_TRANSPARENT_COLOR;
    std::array<QRgb, 256> colours;
    colours.fill(alpha ? 0x00FFFFFFu : 0xFFFFFFFFu);
    for (int i = 0; i < std::min(map->ColorCount, 256); ++i)
        colours[std::size_t(i)] = ColourOf(map, i);
    if (alpha && transparent >= 0 && transparent < 256)
        colours[std::size_t(transparent)] = 0;
    const int background = gif->SBackGroundColor;
    const QRgb outside = alpha ? 0
                         : gif->SColorMap && background < gif->SColorMap->ColorCount ? ColourOf(gif->SColorMap, background)
                                                                                   : 0xFFFFFFFFu;

    PictureSink sink(options);
    if (!sink.start(QSize(int(sw), int(sh)), alpha, std::size_t(sw) * 4))
        return sink.notStarted();
    AreaAverage& average = sink.average();
    DecodeControl& control = sink.control();
    // An interlaced frame's rows come in four passes: its indices are held,
    // charged first; the passes take half the stage, the rows the rest.
    HeldMemory held(control);
    if (frame.Interlace && !held.take(std::int64_t(fw) * fh))
        return Stopped(control);
    std::vector<GifPixelType> indices(frame.Interlace ? std::size_t(fw) * fh : fw);
    if (frame.Interlace) {
        const double from = control.stageFrom(), to = control.stageTo();
        control.setStage(from, (from + to) / 2);
        static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        std::uint32_t done = 0;
        for (int pass = 0; pass < 4; ++pass)
            for (std::uint32_t y = kStart[pass]; y < fh; y += kStep[pass]) {
                if (!control.spend(fw))
                    return Stopped(control);
                if (DGifGetLine(gif, indices.data() + std::size_t(y) * fw, int(fw)) != GIF_OK)
                    return fail("damaged GIF data");
                control.progress(double(++done) / fh);
            }
        control.setStage((from + to) / 2, to);
    }
    for (std::uint32_t y = 0; y < sh; ++y) {
        if (sink.stopped())
            return Stopped(control);
        auto* out = reinterpret_cast<QRgb*>(average.row());
        if (y < top || y >= top + fh) {
            std::fill(out, out + sw, outside);
        } else {
            const GifPixelType* line = indices.data();
            if (frame.Interlace)
                line += std::size_t(y - top) * fw;
            else if (!control.spend(fw))
                return Stopped(control);
            else if (DGifGetLine(gif, indices.data(), int(fw)) != GIF_OK)
                return fail("damaged GIF data");
            std::fill(out, out + left, outside);
            for (std::uint32_t x = 0; x < fw; ++x)
                out[left + x] = colours[line[x]];
            std::fill(out + left + fw, out + sw, outside);
        }
        if (alpha)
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
        return Refused("truncated GIF header");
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
            return Refused("truncated GIF data");
        const int block = p[at++];
        if (block == 0x21) {  // extension: label, sub-blocks
            ++at;
            if (skipSubBlocks(at) < 0)
                return Refused("truncated GIF data");
        } else if (block == 0x2C) {  // image descriptor
            if (at + 9 > n)
                return Refused("truncated GIF data");
            const qint64 left = bytes::Le16(p + at), top = bytes::Le16(p + at + 2);
            const qint64 w = bytes::Le16(p + at + 4), h = bytes::Le16(p + at + 6);
            const int imageFlags = p[at + 8];
            at += 9;
            if (imageFlags & 0x80)
                at += 3 * (qint64(2) << (imageFlags & 7));
            ++at;  // LZW minimum code size
            const qint64 coded = at > n ? -1 : skipSubBlocks(at);
            if (coded < 0)
                return Refused("truncated GIF data");
            if (w == 0 || h == 0)
                return Refused("bad GIF image size");
            // Qt's size for a frame that reaches beyond the screen.
            const qint64 width = std::max(screenWidth, left + w), height = std::max(screenHeight, top + h);
            if (width == 0 || height == 0)
                return Refused("bad GIF image size");
            // The reader of gif_reader.h takes a frame inside the screen
            // with a colour table (and the screen's where the frame leaves
            // some of it uncovered). Without interlacing it holds no more
            // than a row; an LZW code of at least 9 bits gives at most 4094
            // bytes, so the data bounds the frame, and the screen around it
            // is held to as much.
            const bool inside = left + w <= screenWidth && top + h <= screenHeight;
            const bool covered = left == 0 && top == 0 && w == screenWidth && h == screenHeight;
            const bool streamable = inside && ((imageFlags & 0x80) || globalColours) &&
                                    (covered || globalColours);
            // The frame's indices, and the screen around it, may not exceed
            // what its data can give. An interlaced frame is held whole, so it
            // is also held to the pixel limit, as is anything Qt decodes.
            if (width * height > coded * kLzwExpansion)
                return Refused("picture too large for its data");
            if (width * height > kMaxWholePixels && (!streamable || (imageFlags & 0x40)))
                return Refused("picture too large");
            // Qt's reader holds the whole screen, whatever size it reports
            // (the first frame's, in a damaged file).
            if (!streamable)
                return ReadWithQt(bytes, "gif", options, QSize(int(width), int(height)));
            return ReadGifRows(bytes, options);
        } else if (block == 0x3B) {
            return Refused("GIF without an image");
        } else {
            return Refused("bad GIF data");
        }
    }
}

