#pragma once
// Honest pictures that compress very well, made here at any size: flat, a
// soft gradient (a wallpaper), and a screenshot (windows, bars and lines of
// letter-like marks on a dark desktop); written as JPEG by libjpeg
// (progressive, arithmetic-coded), as interlaced PNG by libpng and as
// interlaced GIF by giflib. Each look is a function of the pixel's place, so
// that a test can give a picture's pixels a row at a time without holding
// it. Header-only: the tests and the benchmarks link libjpeg, libpng and
// giflib themselves.
#include <QByteArray>
#include <QRect>
#include <QRgb>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace honest {

enum class Look { Flat, Gradient, Screenshot };

// The screenshot's few colours (a GIF's palette holds them): desktop,
// window, title bar, marks, frame.
inline constexpr QRgb kScreenColours[] = {0xFF2B2F36, 0xFFF4F4F2, 0xFF3465A4, 0xFF1E1E1E, 0xFF9A9996};

// The screenshot's colour index at x, y of a w x h picture: windows of a
// quarter of the screen, each with a title bar, a frame and lines of marks.
inline int ScreenIndex(int w, int h, int x, int y)
{
    const int cw = std::max(w / 4, 8), ch = std::max(h / 4, 8);
    const int wx = x % cw, wy = y % ch;
    const bool window = (x / cw + y / ch) % 3 != 2 && wx >= cw / 16 && wy >= ch / 16;
    if (!window)
        return 0;
    if (wx == cw / 16 || wy == ch / 16 || wx == cw - 1 || wy == ch - 1)
        return 4;
    if (wy < ch / 16 + 24)
        return 2;
    // Lines of marks 16 rows apart, letters 8 pixels wide with gaps.
    const int ly = (wy - ch / 16 - 24) % 16, lx = wx % 8;
    const unsigned letter = unsigned(x / 8) * 2654435761u ^ unsigned(y / 16) * 40503u;
    return ly >= 4 && ly < 12 && lx >= 1 && lx < 6 && (letter >> 7) % 5 != 0 && ((letter >> (lx + ly)) & 1) ? 3 : 1;
}

// The pixel of `look` at x, y of a w x h picture (opaque).
inline QRgb Pixel(Look look, int w, int h, int x, int y)
{
    switch (look) {
    case Look::Flat: return 0xFF4A7AB0;
    case Look::Gradient:
        return qRgb(40 + 180 * x / std::max(w - 1, 1), 70 + 120 * y / std::max(h - 1, 1),
                    200 - 90 * (x + y) / std::max(w + h - 2, 1));
    case Look::Screenshot: return kScreenColours[ScreenIndex(w, h, x, y)];
    }
    return 0;
}

// A GIF's colour table of 256 for `look`, and the index of a pixel in it: the
// gradient in 16 x 16 bands of colour, the others their own colours.
inline QRgb GifColour(Look look, int index)
{
    if (look == Look::Gradient)
        return qRgb(40 + 12 * (index / 16), 70 + 8 * (index % 16), 200 - 6 * (index / 16 + index % 16) / 2);
    if (look == Look::Screenshot)
        return kScreenColours[std::min(index, 4)];
    return Pixel(Look::Flat, 1, 1, 0, 0);
}
inline int GifIndex(Look look, int w, int h, int x, int y)
{
    if (look == Look::Gradient)
        return 16 * std::min(15, x * 16 / w) + std::min(15, y * 16 / h);
    return look == Look::Screenshot ? ScreenIndex(w, h, x, y) : 0;
}

// A JPEG of `look`, 4:2:0, written by libjpeg: progressive (libjpeg's own
// script of ten scans) and arithmetic-coded where asked.
inline QByteArray Jpeg(Look look, int w, int h, bool progressive, bool arithmetic, int quality = 90)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (progressive)
        jpeg_simple_progression(&c);
    c.arith_code = arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(std::size_t(w) * 3);
    while (c.next_scanline < c.image_height) {
        const int y = int(c.next_scanline);
        for (int x = 0; x < w; ++x) {
            const QRgb p = Pixel(look, w, h, x, y);
            row[std::size_t(x) * 3] = JSAMPLE(qRed(p));
            row[std::size_t(x) * 3 + 1] = JSAMPLE(qGreen(p));
            row[std::size_t(x) * 3 + 2] = JSAMPLE(qBlue(p));
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(size));
    std::free(out);
    return bytes;
}

// An 8-bit RGB PNG of `look`, written by libpng (Adam7 where interlaced).
inline QByteArray Png(Look look, int w, int h, bool interlaced)
{
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> row(std::size_t(w) * 3);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, [](png_structp p, png_bytep data, std::size_t n) {
        static_cast<QByteArray*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), qsizetype(n));
    }, nullptr);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    // An interlaced picture is written as its seven passes' own rows (libpng
    // would otherwise ask for every row of the picture in every pass).
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        const int x0 = interlaced ? int(PNG_PASS_START_COL(pass)) : 0, dx = interlaced ? int(PNG_PASS_COL_OFFSET(pass)) : 1;
        const int y0 = interlaced ? int(PNG_PASS_START_ROW(pass)) : 0, dy = interlaced ? int(PNG_PASS_ROW_OFFSET(pass)) : 1;
        if (x0 >= w || y0 >= h)
            continue;  // a pass with no pixels has no rows
        for (int y = y0; y < h; y += dy) {
            std::size_t i = 0;
            for (int x = x0; x < w; x += dx, i += 3) {
                const QRgb p = Pixel(look, w, h, x, y);
                row[i] = png_byte(qRed(p));
                row[i + 1] = png_byte(qGreen(p));
                row[i + 2] = png_byte(qBlue(p));
            }
            png_write_row(png, row.data());
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A GIF of w x h, its 256-colour table GifColour, written by giflib (LZW):
// one frame covering the screen, or `frame` of it (the screen around it the
// table's first colour, the frame's pixels of `look` at the frame's size);
// interlaced (its rows in giflib's four passes) where asked.
inline QByteArray Gif(Look look, int w, int h, bool interlaced, QRect frame = {})
{
    if (frame.isNull())
        frame = QRect(0, 0, w, h);
    QByteArray out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, [](GifFileType* g, const GifByteType* data, int n) {
        static_cast<QByteArray*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
        return n;
    }, &error);
    if (!gif)
        return {};
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) {
        const QRgb c = GifColour(look, i);
        colours[i] = {GifByteType(qRed(c)), GifByteType(qGreen(c)), GifByteType(qBlue(c))};
    }
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifSetGifVersion(gif, true);
    const int fw = frame.width(), fh = frame.height();
    bool ok = EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, frame.left(), frame.top(), fw, fh, interlaced, nullptr) == GIF_OK;
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    std::vector<GifPixelType> line(static_cast<std::size_t>(fw));
    for (int pass = 0; ok && pass < (interlaced ? 4 : 1); ++pass)
        for (int y = interlaced ? kStart[pass] : 0; ok && y < fh; y += interlaced ? kStep[pass] : 1) {
            for (int x = 0; x < fw; ++x)
                line[std::size_t(x)] = GifPixelType(GifIndex(look, fw, fh, x, y));
            ok = EGifPutLine(gif, line.data(), fw) == GIF_OK;
        }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return ok ? out : QByteArray();
}

}  // namespace honest
