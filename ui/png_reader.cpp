#include "ui/png_reader.h"

#ifndef VANTREL_HAVE_LIBPNG

bool HaveReducedPngReader() { return false; }

QImage ReadPngReduced(const QByteArray&, QSize, QString* error)
{
    *error = QStringLiteral("no PNG reader");
    return {};
}

#else

#include <png.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
    std::vector<png_byte> row;
    std::vector<std::uint32_t> columns;
    QImage image;
    char error[96] = {};
};

void ReadBytes(png_structp png, png_bytep out, std::size_t length)
{
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (length > source->size - source->at)
        png_error(png, "truncated PNG data");
    std::memcpy(out, source->data + source->at, length);
    source->at += length;
}

void OnError(png_structp png, png_const_charp message)
{
    auto* state = static_cast<State*>(png_get_error_ptr(png));
    const bool truncated = std::strstr(message, "truncated") || std::strstr(message, "Not enough");
    std::snprintf(state->error, sizeof state->error, "%s", truncated ? "truncated PNG data" : "damaged PNG data");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// columns[i] += the row's red, green and blue times alpha, and alpha, for
// every pixel (R, G, B, A bytes).
void AddWeighted(const png_byte* row, std::uint32_t* columns, std::size_t rowBytes)
{
    std::size_t i = 0;
#ifdef __SSE2__
    // Four pixels at a time: widen to 16 bits, multiply colour by alpha (a
    // product of two bytes fits 16 bits) and alpha by one, widen to 32 and add.
    const __m128i zero = _mm_setzero_si128();
    const __m128i alphaLanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    const __m128i ones = _mm_set_epi16(1, 0, 0, 0, 1, 0, 0, 0);
    for (; i + 16 <= rowBytes; i += 16) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        for (int half = 0; half < 2; ++half) {
            const __m128i v = half ? _mm_unpackhi_epi8(px, zero) : _mm_unpacklo_epi8(px, zero);
            __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF);
            a = _mm_or_si128(_mm_andnot_si128(alphaLanes, a), ones);
            const __m128i product = _mm_mullo_epi16(v, a);
            auto* c = reinterpret_cast<__m128i*>(columns + i + 8 * half);
            _mm_storeu_si128(c, _mm_add_epi32(_mm_loadu_si128(c), _mm_unpacklo_epi16(product, zero)));
            _mm_storeu_si128(c + 1, _mm_add_epi32(_mm_loadu_si128(c + 1), _mm_unpackhi_epi16(product, zero)));
        }
    }
#endif
    for (; i < rowBytes; i += 4) {
        const std::uint32_t a = row[i + 3];
        columns[i] += row[i] * a;
        columns[i + 1] += row[i + 1] * a;
        columns[i + 2] += row[i + 2] * a;
        columns[i + 3] += a;
    }
}

// Only trivially destructible locals from here on: libpng may longjmp back
// to the setjmp below from any of its calls.
bool Decode(png_structp png, png_infop info, State& st, QSize atLeast)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
    if (interlace != PNG_INTERLACE_NONE || width == 0 || height == 0) {
        std::snprintf(st.error, sizeof st.error, "interlaced PNG");
        return false;
    }
    const bool alpha = (colourType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
    // 8-bit RGB and RGBA rows are used as libpng hands them out; every other
    // kind is first turned into 8-bit RGB or RGBA (palette and grey expanded,
    // 16 bits cut to 8, a transparent colour made alpha).
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    const std::size_t channels = png_get_channels(png, info);
    if ((channels != 3 && channels != 4) || (channels == 4) != alpha ||
        png_get_rowbytes(png, info) != std::size_t(width) * channels) {
        std::snprintf(st.error, sizeof st.error, "unsupported PNG");
        return false;
    }

    // Whole boxes of kx x ky pixels; the last box of a row or column may be
    // narrower, and is averaged over the pixels it has.
    const std::uint32_t kx = std::max<std::uint32_t>(1, width / std::uint32_t(std::max(1, atLeast.width())));
    const std::uint32_t ky = std::max<std::uint32_t>(1, height / std::uint32_t(std::max(1, atLeast.height())));
    const std::uint32_t outW = (width + kx - 1) / kx, outH = (height + ky - 1) / ky;
    st.image = QImage(int(outW), int(outH), alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (st.image.isNull()) {
        std::snprintf(st.error, sizeof st.error, "out of memory");
        return false;
    }
    const std::size_t rowBytes = std::size_t(width) * channels;
    st.row.resize(rowBytes);
    // Column sums over the rows of one box row (colour weighted by alpha):
    // at most 256 rows of 255 * 255, so 32 bits hold them.
    st.columns.resize(rowBytes);

    png_byte* row = st.row.data();
    std::uint32_t* columns = st.columns.data();
    for (std::uint32_t oy = 0; oy < outH; ++oy) {
        std::fill(st.columns.begin(), st.columns.end(), 0u);
        const std::uint32_t y0 = oy * ky, y1 = std::min(height, y0 + ky);
        for (std::uint32_t y = y0; y < y1; ++y) {
            png_read_row(png, row, nullptr);
            if (alpha) {
                AddWeighted(row, columns, rowBytes);
            } else {
                for (std::size_t i = 0; i < rowBytes; ++i)
                    columns[i] += row[i];
            }
        }
        auto* out = reinterpret_cast<QRgb*>(st.image.scanLine(int(oy)));
        const std::uint64_t rows = y1 - y0;
        for (std::uint32_t ox = 0; ox < outW; ++ox) {
            const std::uint32_t x0 = ox * kx, x1 = std::min(width, x0 + kx);
            std::uint64_t sum[4] = {0, 0, 0, 0};
            for (std::uint32_t x = x0; x < x1; ++x)
                for (std::size_t c = 0; c < channels; ++c)
                    sum[c] += columns[x * channels + c];
            const std::uint64_t n = rows * (x1 - x0);
            if (alpha) {
                const std::uint64_t d = 255 * n;
                out[ox] = qRgba(int((sum[0] + d / 2) / d), int((sum[1] + d / 2) / d), int((sum[2] + d / 2) / d),
                                int((sum[3] + n / 2) / n));
            } else {
                out[ox] = qRgb(int((sum[0] + n / 2) / n), int((sum[1] + n / 2) / n), int((sum[2] + n / 2) / n));
            }
        }
    }
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

bool HaveReducedPngReader() { return true; }

QImage ReadPngReduced(const QByteArray& bytes, QSize atLeast, QString* error)
{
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
    const bool ok = Decode(png, info, st, atLeast);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        *error = QString::fromLatin1(st.error[0] ? st.error : "damaged PNG data");
        return {};
    }
    return st.image;
}

#endif
