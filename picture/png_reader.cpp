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
// The largest chunk libpng reads into memory: its own default (8 MB). Every
// chunk it would read whole but a palette and its transparency is dropped
// unread (below), so no honest file comes near it.
#ifdef PNG_USER_CHUNK_MALLOC_MAX
constexpr png_alloc_size_t kChunkMallocMax = PNG_USER_CHUNK_MALLOC_MAX;
#else
constexpr png_alloc_size_t kChunkMallocMax = 8000000;
#endif

// Everything that outlives a longjmp out of libpng lives here, made before
// the jump point, so that no destructor is ever skipped.
struct State {
    explicit State(const DecodeOptions& options) : sink(options) {}
    const png_byte* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    PictureSink sink;
    std::unique_ptr<LargeBuffer> whole;  // an interlaced picture's rows, where they are held
    double from = 0, to = 1;             // the stage the decode began in
    bool tooLarge = false;               // libpng warned of a side past its user limit
    Picture refusal;                     // why the decode stopped, when libpng did not say
};

void ReadBytes(png_structp png, png_bytep out, std::size_t length)
{
    auto* st = static_cast<State*>(png_get_io_ptr(png));
    if (length > st->size - st->at)
        png_error(png, "truncated PNG data");
    std::memcpy(out, st->data + st->at, length);
    st->at += length;
}

// libpng's reasons, by the words of its messages: data that ends early, a
// side past the user limit (a warning before its "Invalid IHDR data"), or
// memory it could not have.
void OnError(png_structp png, png_const_charp message)
{
    auto* st = static_cast<State*>(png_get_error_ptr(png));
    if (st->refusal.error.isEmpty()) {
        if (st->tooLarge)
            st->refusal = TooLarge();
        else if (std::strstr(message, "truncated") || std::strstr(message, "Not enough"))
            st->refusal = Refused(why::kIncomplete);
        else if (std::strstr(message, "memory"))
            st->refusal = OutOfMemory();
        else
            st->refusal = Refused(why::kDamaged);
    }
    png_longjmp(png, 1);
}

void OnWarning(png_structp png, png_const_charp message)
{
    if (std::strstr(message, "exceeds user limit"))
        static_cast<State*>(png_get_error_ptr(png))->tooLarge = true;
}

template <class F>
void WithLayout(int depth, bool alpha, F f)
{
    if (depth == 16) {
        if (alpha)
            f(pixel::Rgba16Be{});
        else
            f(pixel::Rgb16Be{});
    } else if (alpha) {
        f(pixel::Rgba8{});
    } else {
        f(pixel::Rgb8{});
    }
}

// An interlaced picture's seven passes (Adam7), each a picture of every
// eighth, fourth or second pixel of every eighth, fourth or second row.
// Where the average's open sums take less than the rows, each pass's rows
// are summed as they come, each pixel where it lies (AreaAverage::
// takeScattered), expanded by libpng as it hands them out; else libpng puts
// the passes together in the whole picture, held, and its rows are summed
// in order. The same sums either way.
template <class L>
bool Scattered(const AreaAverage& average, png_uint_32 height, std::size_t rowBytes)
{
    return average.scatteredBytes<L>() < std::int64_t(rowBytes) * height;
}

// Called under Decode's setjmp.
template <class L>
bool DecodeInterlaced(png_structp png, State& st, png_uint_32 width, png_uint_32 height, std::size_t rowBytes,
                      int passes)
{
    DecodeControl& control = st.sink.control();
    AreaAverage& average = st.sink.average();
    if (Scattered<L>(average, height, rowBytes)) {
        // The open sums are taken once the data gives a row: a header alone
        // claims nothing.
        bool open = false;
        for (int pass = 0; pass < 7; ++pass) {
            const png_uint_32 columns = PNG_PASS_COLS(width, pass), rows = PNG_PASS_ROWS(height, pass);
            if (columns == 0 || rows == 0)
                continue;  // libpng skips a pass with no pixels
            for (png_uint_32 r = 0; r < rows; ++r) {
                if (control.stopped())
                    return false;
                png_read_row(png, average.row(), nullptr);
                if (!open && !(open = average.takeScattered<L>())) {
                    st.refusal = OutOfMemory();
                    return false;
                }
                average.addScattered<L>(average.row(), PNG_ROW_FROM_PASS_ROW(r, pass), PNG_COL_FROM_PASS_COL(0, pass),
                                        png_uint_32(PNG_PASS_COL_OFFSET(pass)), columns);
            }
        }
        png_read_end(png, nullptr);
        return true;
    }
    // Every byte of a row that is read is written by its pass before any
    // later pass or the average reads it: not cleared first.
    st.whole = std::make_unique<LargeBuffer>(rowBytes * height);
    if (!st.whole->data()) {
        st.refusal = OutOfMemory();
        return false;
    }
    // The passes take most of the stage, then the rows are summed.
    control.setStage(st.from, st.from + (st.to - st.from) * 0.7);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) {
            if (control.stopped())
                return false;
            png_read_row(png, st.whole->data() + rowBytes * y, nullptr);
            control.progress((pass + double(y + 1) / height) / passes);
        }
    control.setStage(st.from + (st.to - st.from) * 0.7, st.to);
    for (png_uint_32 y = 0; y < height && !control.stopped(); ++y)
        average.addRow<L>(st.whole->data() + rowBytes * y);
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
    // Every kind becomes RGB or RGBA of 8 or 16 bits (palette and grey
    // expanded, a transparent colour made alpha); 16-bit samples keep all
    // their bits, big-endian as stored. The rows of an interlaced picture's
    // passes too, as libpng hands them out.
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    const int outDepth = depth == 16 ? 16 : 8;
    const std::size_t rowBytes = std::size_t(width) * (alpha ? 4 : 3) * std::size_t(outDepth / 8);
    if (!st.sink.start(QSize(int(width), int(height)), alpha, rowBytes)) {
        st.refusal = st.sink.notStarted();
        return false;
    }
    // libpng puts the passes together only when told before it starts.
    const bool interlaced = interlace != PNG_INTERLACE_NONE;
    bool held = false;
    WithLayout(outDepth, alpha, [&](auto layout) {
        held = interlaced && !Scattered<decltype(layout)>(st.sink.average(), height, rowBytes);
    });
    const int passes = held ? png_set_interlace_handling(png) : 1;
    png_read_update_info(png, info);
    const std::size_t channels = png_get_channels(png, info);
    if ((channels == 4) != alpha || png_get_bit_depth(png, info) != outDepth || png_get_rowbytes(png, info) != rowBytes) {
        st.refusal = Refused("不支持的 PNG 类型");
        return false;
    }
    bool ok = false;
    WithLayout(outDepth, alpha, [&](auto layout) {
        using L = decltype(layout);
        if (interlaced) {
            ok = DecodeInterlaced<L>(png, st, width, height, rowBytes, passes);
            return;
        }
        AreaAverage& average = st.sink.average();
        for (std::uint32_t y = 0; y < height; ++y) {
            if (st.sink.stopped())
                return;
            png_read_row(png, average.row(), nullptr);
            average.addRow<L>();
        }
        png_read_end(png, nullptr);
        ok = true;
    });
    return ok;
}

}  // namespace

bool LooksLikePng(const QByteArray& bytes)
{
    return bytes.size() >= 8 && std::memcmp(bytes.constData(), kSignature, 8) == 0;
}

Picture ReadPng(const QByteArray& bytes, const DecodeOptions& options)
{
    State st(options);
    st.data = bytes::Of(bytes);
    st.size = std::size_t(bytes.size());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, OnError, OnWarning);
    if (!png)
        return OutOfMemory();
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return OutOfMemory();
    }
#if defined(PNG_SET_OPTION_SUPPORTED) && defined(PNG_MAXIMUM_INFLATE_WINDOW)
    // As Qt does: accept streams whose window is larger than they declare.
    png_set_option(png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
#endif
#if defined(PNG_SET_OPTION_SUPPORTED) && defined(PNG_IGNORE_ADLER32)
    // The inflated stream's Adler-32 is not computed: every IDAT chunk's
    // bytes are under a CRC-32 that libpng checks (an error for a critical
    // chunk), which a damaged file does not pass, and zlib's Adler-32 was a
    // sixteenth of a large PNG's decode.
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    // libpng's own limits: the sides a header may claim (the program's, not
    // PNG's 2^31 - 1), and the largest chunk it reads whole. Every chunk but
    // IHDR, PLTE, tRNS, IDAT and IEND is skipped unread: the reader uses no
    // text, profile, suggested palette or other ancillary chunk, and libpng
    // would otherwise keep each (30 zTXt chunks of a 234 KB file inflated to
    // 260 MB).
    png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
    png_set_chunk_malloc_max(png, kChunkMallocMax);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    st.from = st.sink.control().stageFrom();
    st.to = st.sink.control().stageTo();
    png_set_read_fn(png, &st, ReadBytes);
    const bool ok = Decode(png, info, st);
    png_destroy_read_struct(&png, &info, nullptr);
    if (st.sink.stopped())
        return Stopped(st.sink.control());
    if (!ok)
        return st.refusal.error.isEmpty() ? Refused(why::kDamaged) : st.refusal;
    return st.sink.finish();
}
