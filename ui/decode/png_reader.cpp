/*
 * Shrinks a PNG held in memory by handing libpng's rows one after another to an area average; a
 * build without libpng gets stubs that report no reader. ReadPngReduced owns the libpng structs
 * and one State, which the callbacks reach through the pointers registered with libpng. Decode
 * sets the jump point, settles the row layout, then feeds the rows from top to bottom. A libpng
 * error goes through OnError, which records a short text and jumps back, so Decode returns false
 * and ReadPngReduced frees the structs on a single path.
 */
#include "ui/decode/png_reader.h"

#ifndef VANTREL_HAVE_LIBPNG

bool HaveReducedPngReader() { return false; }

QImage ReadPngReduced(const QByteArray&, QSize, QString* error, QList<QImage>*)
{
    *error = QStringLiteral("no PNG reader");
    return {};
}

#else

#include <png.h>

#include "ui/decode/reduced.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Source {
    const png_byte* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
};

// Everything that outlives a longjmp out of libpng lives here, made before
// the jump point, so that no destructor is ever skipped.
struct State {
    Source source;
    AreaAverage average;
    char error[96] = {};
};

void ReadBytes(png_structp png, png_bytep out, std::size_t length)
{
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    // Since `at` never passes `size`, the subtraction cannot wrap, whereas `at + length` could.
    // With size 100 and at 90, a request for 11 bytes fails and one for 10 succeeds.
    if (length > source->size - source->at)
        png_error(png, "truncated PNG data");
    std::memcpy(out, source->data + source->at, length);
    source->at += length;
}

// Must not return, as libpng requires of an error handler. It reduces libpng's message to one of
// two texts, and the "truncated" raised by ReadBytes is matched here too.
void OnError(png_structp png, png_const_charp message)
{
    auto* state = static_cast<State*>(png_get_error_ptr(png));
    const bool truncated = std::strstr(message, "truncated") || std::strstr(message, "Not enough");
    std::snprintf(state->error, sizeof state->error, "%s", truncated ? "truncated PNG data" : "damaged PNG data");
    png_longjmp(png, 1);
}

// Passing a null handler instead would make libpng print its warnings to stderr.
void OnWarning(png_structp, png_const_charp) {}

// Only trivially destructible locals from here on: libpng may longjmp back
// to the setjmp below from any of its calls.
bool Decode(png_structp png, png_infop info, State& st, QSize size)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
    // An interlaced picture delivers its rows over several passes, but the average takes each row
    // once, finished and in order.
    if (interlace != PNG_INTERLACE_NONE || width == 0 || height == 0) {
        std::snprintf(st.error, sizeof st.error, "interlaced PNG");
        return false;
    }
    const bool alpha = (colourType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
    // Every kind becomes RGB or RGBA of 8 or 16 bits (palette and grey
    // expanded, a transparent colour made alpha); 16-bit samples keep all
    // their bits, big-endian as stored.
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    const std::size_t channels = png_get_channels(png, info);
    const int outDepth = png_get_bit_depth(png, info);
    // The row buffer and the pixel type chosen below both rely on this layout: 1000 pixels of
    // 16-bit RGBA must give 1000 * 4 * 2 = 8000 bytes a row.
    if ((channels != 3 && channels != 4) || (channels == 4) != alpha || (outDepth != 8 && outDepth != 16) ||
        png_get_rowbytes(png, info) != std::size_t(width) * channels * std::size_t(outDepth / 8)) {
        std::snprintf(st.error, sizeof st.error, "unsupported PNG");
        return false;
    }
    if (!StartReduced(st.average, Footprints::Whole(width, std::uint32_t(size.width())),
                      Footprints::Whole(height, std::uint32_t(size.height())), alpha, png_get_rowbytes(png, info))) {
        std::snprintf(st.error, sizeof st.error, "out of memory");
        return false;
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        png_read_row(png, st.average.row(), nullptr);
        if (outDepth == 16) {
            if (alpha)
                st.average.addRow<pixel::Rgba16Be>();
            else
                st.average.addRow<pixel::Rgb16Be>();
        } else if (alpha) {
            st.average.addRow<pixel::Rgba8>();
        } else {
            st.average.addRow<pixel::Rgb8>();
        }
    }
    // Reads on to the end chunk, so data cut off after the last row still fails.
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

bool HaveReducedPngReader() { return true; }

QImage ReadPngReduced(const QByteArray& bytes, QSize size, QString* error, QList<QImage>* averages)
{
    // Declared outside Decode so that it outlives both the jump and the libpng struct that points
    // to it.
    State st;
    st.source.data = reinterpret_cast<const png_byte*>(bytes.constData());
    st.source.size = std::size_t(bytes.size());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, OnError, OnWarning);
    if (!png) {
        *error = QStringLiteral("out of memory");
        return {};
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        *error = QStringLiteral("out of memory");
        return {};
    }
#if defined(PNG_SET_OPTION_SUPPORTED) && defined(PNG_MAXIMUM_INFLATE_WINDOW)
    // As Qt does: accept streams whose window is larger than they declare.
    png_set_option(png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
#endif
    png_set_read_fn(png, &st.source, ReadBytes);
    const bool ok = Decode(png, info, st, size);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        *error = QString::fromLatin1(st.error[0] ? st.error : "damaged PNG data");
        return {};
    }
    // Orientation 1 leaves the rows as stored.
    return FinishReduced(st.average, 1, averages);
}

#endif
