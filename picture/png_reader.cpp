#include "picture/png_reader.h"

#include "picture/reader.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// The signature, then the IHDR chunk: length, "IHDR", width, height (big-
// endian), bit depth, colour type, compression, filter, interlace, CRC.
constexpr qsizetype kIhdrEnd = 8 + 8 + 13 + 4;
constexpr qint64 kDeflateExpansion = 1032;
// Ancillary chunks (text, suggested palettes, unknown ones) that libpng keeps:
// this reader uses none of them, so a file of thousands costs only the reading.
constexpr png_uint_32 kChunkCache = 64;

// Everything that outlives a longjmp out of libpng lives here, made before
// the jump point, so that no destructor is ever skipped.
struct State {
    explicit State(const DecodeOptions& options) : sink(options) {}
    const png_byte* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    PictureSink sink;
    std::unique_ptr<LargeBuffer> whole;    // an interlaced picture's rows
    HeldMemory wholeHeld{sink.control()};  // ...charged before they are allocated
    double from = 0, to = 1;               // the stage the decode began in
    char error[96] = {};
};

void ReadBytes(png_structp png, png_bytep out, std::size_t length)
{
    auto* st = static_cast<State*>(png_get_io_ptr(png));
    if (length > st->size - st->at)
        png_error(png, "truncated PNG data");
    std::memcpy(out, st->data + st->at, length);
    st->at += length;
}

void OnError(png_structp png, png_const_charp message)
{
    auto* st = static_cast<State*>(png_get_error_ptr(png));
    const bool truncated = std::strstr(message, "truncated") || std::strstr(message, "Not enough");
    if (!st->error[0])
        std::snprintf(st->error, sizeof st->error, "%s", truncated ? "truncated PNG data" : "damaged PNG data");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void AddRow(AreaAverage& average, const png_byte* row, int depth, bool alpha)
{
    if (depth == 16) {
        if (alpha)
            average.addRow<pixel::Rgba16Be>(row);
        else
            average.addRow<pixel::Rgb16Be>(row);
    } else if (alpha) {
        average.addRow<pixel::Rgba8>(row);
    } else {
        average.addRow<pixel::Rgb8>(row);
    }
}

// How an interlaced picture's stored rows become RGB(A) rows, as libpng's
// own expansion makes them for the rows it hands out one at a time: grey and
// palette to RGB, a transparent colour to alpha, samples below 8 bits
// stretched to 8. (libpng applies its transforms only as it reads, and an
// interlaced picture must be held whole until its last pass; held as stored,
// it takes what its data can fill, not up to 64 times that.)
struct Expansion {
    int colourType = 0, depth = 8;
    bool alpha = false;
    const png_color* palette = nullptr;
    int paletteSize = 0;
    const png_byte* paletteAlpha = nullptr;
    int paletteAlphaSize = 0;
    const png_color_16* transparent = nullptr;  // grey or RGB: the colour made transparent

    // Sample i of a row of `depth`-bit samples.
    unsigned Sample(const png_byte* row, std::size_t i) const
    {
        if (depth == 16)
            return unsigned(row[2 * i] << 8 | row[2 * i + 1]);
        if (depth == 8)
            return row[i];
        const std::size_t bit = i * std::size_t(depth);
        return (row[bit / 8] >> (8 - depth - int(bit % 8))) & ((1u << depth) - 1);
    }

    void Row(const png_byte* in, std::uint32_t width, png_byte* out) const
    {
        const bool deep = depth == 16 && colourType != PNG_COLOR_TYPE_PALETTE;
        const unsigned top = deep ? 65535 : 255, low = (1u << depth) - 1;
        const int channels = alpha ? 4 : 3;
        auto put = [&](std::uint32_t x, unsigned r, unsigned g, unsigned b, unsigned a) {
            const unsigned v[4] = {r, g, b, a};
            for (int k = 0; k < channels; ++k) {
                if (deep) {
                    out[(std::size_t(x) * channels + k) * 2] = png_byte(v[k] >> 8);
                    out[(std::size_t(x) * channels + k) * 2 + 1] = png_byte(v[k]);
                } else {
                    out[std::size_t(x) * channels + k] = png_byte(v[k]);
                }
            }
        };
        for (std::uint32_t x = 0; x < width; ++x) {
            switch (colourType) {
            case PNG_COLOR_TYPE_GRAY: {
                const unsigned s = Sample(in, x);
                const unsigned g = depth < 8 ? s * 255 / low : s;
                put(x, g, g, g, transparent && s == transparent->gray ? 0 : top);
                break;
            }
            case PNG_COLOR_TYPE_GRAY_ALPHA: {
                const unsigned g = Sample(in, 2 * std::size_t(x)), a = Sample(in, 2 * std::size_t(x) + 1);
                put(x, g, g, g, a);
                break;
            }
            case PNG_COLOR_TYPE_RGB: {
                const unsigned r = Sample(in, 3 * std::size_t(x)), g = Sample(in, 3 * std::size_t(x) + 1),
                               b = Sample(in, 3 * std::size_t(x) + 2);
                const bool clear = transparent && r == transparent->red && g == transparent->green && b == transparent->blue;
                put(x, r, g, b, clear ? 0 : top);
                break;
            }
            case PNG_COLOR_TYPE_RGB_ALPHA:
                put(x, Sample(in, 4 * std::size_t(x)), Sample(in, 4 * std::size_t(x) + 1), Sample(in, 4 * std::size_t(x) + 2),
                    Sample(in, 4 * std::size_t(x) + 3));
                break;
            case PNG_COLOR_TYPE_PALETTE: {
                // An index past the palette is black, as libpng makes it.
                const unsigned i = Sample(in, x);
                const png_color c = int(i) < paletteSize ? palette[i] : png_color{0, 0, 0};
                put(x, c.red, c.green, c.blue, int(i) < paletteAlphaSize ? paletteAlpha[i] : 255);
                break;
            }
            }
        }
    }
};

// The seven passes fill the whole picture, held as stored; then each row is
// expanded and averaged. Called under Decode's setjmp.
bool DecodeInterlaced(png_structp png, png_infop info, State& st, png_uint_32 width, png_uint_32 height, int depth,
                      int colourType, bool alpha)
{
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t stored = png_get_rowbytes(png, info);
    Expansion expand;
    expand.colourType = colourType;
    expand.depth = depth;
    expand.alpha = alpha;
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        if (png_get_PLTE(png, info, &palette, &expand.paletteSize) == 0)
            expand.paletteSize = 0;
        expand.palette = palette;
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_bytep trans = nullptr;
        png_color_16p colour = nullptr;
        png_get_tRNS(png, info, &trans, &expand.paletteAlphaSize, &colour);
        expand.paletteAlpha = trans;
        if (colourType != PNG_COLOR_TYPE_PALETTE)
            expand.transparent = colour;
    }
    const int outDepth = depth == 16 && colourType != PNG_COLOR_TYPE_PALETTE ? 16 : 8;
    const std::size_t rowBytes = std::size_t(width) * (alpha ? 4 : 3) * std::size_t(outDepth / 8);
    DecodeControl& control = st.sink.control();
    if (!st.wholeHeld.take(std::int64_t(stored) * height) ||
        !st.sink.start(QSize(int(width), int(height)), alpha, rowBytes)) {
        std::snprintf(st.error, sizeof st.error, "out of memory");
        return false;
    }
    // Every byte of a row that is read is written by its pass before any
    // later pass or the expansion reads it: not cleared first.
    st.whole = std::make_unique<LargeBuffer>(stored * height);
    if (!st.whole->data()) {
        std::snprintf(st.error, sizeof st.error, "out of memory");
        return false;
    }
    // The passes take most of the stage, each row charged for the pixels the
    // pass holds in it; then the rows are expanded and averaged.
    control.setStage(st.from, st.from + (st.to - st.from) * 0.7);
    const double pixels = double(width) * height;
    std::int64_t done = 0;
    for (int pass = 0; pass < passes; ++pass) {
        const std::int64_t columns = PNG_PASS_COLS(std::int64_t(width), pass);
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::int64_t units = PNG_ROW_IN_INTERLACE_PASS(y, pass) ? columns : 0;
            if (!control.spend(units))
                return false;
            png_read_row(png, st.whole->data() + stored * y, nullptr);
            done += units;
            control.progress(done / pixels);
        }
    }
    control.setStage(st.from + (st.to - st.from) * 0.7, st.to);
    AreaAverage& average = st.sink.average();
    for (std::uint32_t y = 0; y < height; ++y) {
        if (!control.spend(width))
            return false;
        expand.Row(st.whole->data() + stored * y, width, average.row());
        AddRow(average, average.row(), outDepth, alpha);
    }
    png_read_end(png, nullptr);
    return true;
}

// Only trivially destructible locals from here on: libpng may longjmp back
// to the setjmp below from any of its calls.
bool Decode(png_structp png, png_infop info, State& st)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
    const bool alpha = (colourType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
    // An interlaced picture is held whole.
    if (interlace != PNG_INTERLACE_NONE) {
        if (std::int64_t(width) * height > kMaxWholePixels) {
            std::snprintf(st.error, sizeof st.error, "picture too large");
            return false;
        }
        return DecodeInterlaced(png, info, st, width, height, depth, colourType, alpha);
    }
    // Every kind becomes RGB or RGBA of 8 or 16 bits (palette and grey
    // expanded, a transparent colour made alpha); 16-bit samples keep all
    // their bits, big-endian as stored.
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    const std::size_t channels = png_get_channels(png, info);
    const int outDepth = png_get_bit_depth(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    if ((channels != 3 && channels != 4) || (channels == 4) != alpha || (outDepth != 8 && outDepth != 16) ||
        rowBytes != std::size_t(width) * channels * std::size_t(outDepth / 8)) {
        std::snprintf(st.error, sizeof st.error, "unsupported PNG");
        return false;
    }
    if (!st.sink.start(QSize(int(width), int(height)), alpha, rowBytes)) {
        std::snprintf(st.error, sizeof st.error, "out of memory");
        return false;
    }
    AreaAverage& average = st.sink.average();
    for (std::uint32_t y = 0; y < height; ++y) {
        if (!st.sink.control().spend(width))
            return false;
        png_read_row(png, average.row(), nullptr);
        AddRow(average, average.row(), outDepth, alpha);
    }
    png_read_end(png, nullptr);
    return true;
}

// The header's claim against the data: the filtered rows (a filter byte and
// the packed samples of each row, for each of the seven passes when
// interlaced) must fit what the IDAT chunks can give.
const char* CheckAgainstData(const QByteArray& bytes)
{
    const std::uint8_t* p = bytes::Of(bytes);
    const qint64 n = bytes.size();
    if (n < kIhdrEnd)
        return "truncated PNG header";
    if (std::memcmp(p + 12, "IHDR", 4) != 0)
        return "bad PNG header";
    const qint64 width = bytes::Be32(p + 16), height = bytes::Be32(p + 20);
    const int depth = p[24], colourType = p[25], interlace = p[28];
    if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide)
        return width == 0 || height == 0 ? "bad PNG header" : "picture too large";
    const int samples = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    const qint64 rowBytes = (width * samples * depth + 7) / 8;
    // Interlacing adds at most a filter byte per row of each pass.
    const qint64 filtered = (rowBytes + 1) * height + (interlace ? 6 * height : 0);
    qint64 coded = 0;
    for (qint64 at = 8; at + 8 <= n;) {
        const qint64 length = bytes::Be32(p + at);
        if (std::memcmp(p + at + 4, "IDAT", 4) == 0)
            coded += std::min(length, n - at - 8);
        if (std::memcmp(p + at + 4, "IEND", 4) == 0)
            break;
        at += 12 + length;
    }
    if (filtered > coded * kDeflateExpansion)
        return coded == 0 ? "truncated PNG data" : "picture too large for its data";
    return nullptr;
}

}  // namespace

bool LooksLikePng(const QByteArray& bytes)
{
    return bytes.size() >= 8 && std::memcmp(bytes.constData(), kSignature, 8) == 0;
}

Picture ReadPng(const QByteArray& bytes, const DecodeOptions& options)
{
    if (const char* why = CheckAgainstData(bytes))
        return Refused(why);
    State st(options);
    st.data = bytes::Of(bytes);
    st.size = std::size_t(bytes.size());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, OnError, OnWarning);
    if (!png)
        return Refused("out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return Refused("out of memory");
    }
#if defined(PNG_SET_OPTION_SUPPORTED) && defined(PNG_MAXIMUM_INFLATE_WINDOW)
    // As Qt does: accept streams whose window is larger than they declare.
    png_set_option(png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
#endif
    // libpng's own limits, under the budget: the sides the header may claim,
    // the largest chunk it allocates (never above its own default), and the
    // ancillary chunks it keeps.
    png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
    const auto left = png_alloc_size_t(std::max<std::int64_t>(st.sink.control().memoryLeft(), 1));
    const png_alloc_size_t chunkMax = png_get_chunk_malloc_max(png);
    png_set_chunk_malloc_max(png, chunkMax ? std::min(chunkMax, left) : left);
    png_set_chunk_cache_max(png, kChunkCache);
    st.from = st.sink.control().stageFrom();
    st.to = st.sink.control().stageTo();
    png_set_read_fn(png, &st, ReadBytes);
    const bool ok = Decode(png, info, st);
    png_destroy_read_struct(&png, &info, nullptr);
    if (st.sink.stopped())
        return Stopped(st.sink.control());
    if (!ok)
        return Refused(st.error[0] ? st.error : "damaged PNG data");
    return st.sink.finish();
}
