#pragma once
// Large pictures written row by row (or tile by tile) with libpng and libtiff,
// for the benchmarks that read them: Qt would hold them whole to write them.
#include <QFile>
#include <QString>

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

// The photo-like value of channel `c` at (x, y): gradients and fine noise.
inline quint32 Noise(quint32& seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed >> 28;
}

// A 16-bit RGBA PNG of w x h written row by row with libpng (Qt would hold it
// whole: 2 GiB at 16384 x 16384), Deflate level 1; interlaced if asked.
inline bool WritePng16(const QString& path, int w, int h, bool interlaced = false)
{
    FILE* f = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 16, PNG_COLOR_TYPE_RGBA,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    std::vector<png_byte> row(std::size_t(w) * 8);
    for (int pass = 0; pass < passes; ++pass) {
    quint32 seed = 12345;
    for (int y = 0; y < h; ++y) {
        const quint32 gy = quint32(qint64(y) * 65535 / h);
        for (int x = 0; x < w; ++x) {
            const quint32 gx = quint32(qint64(x) * 65535 / w);
            const quint32 n = Noise(seed) * 257;
            const quint32 v[4] = {std::min(gx + n, 65535u), std::min(gy + n, 65535u), 65535 - (gx + gy) / 2,
                                  16384 + gx * 3 / 4};
            for (int c = 0; c < 4; ++c) {
                row[std::size_t(x) * 8 + c * 2] = png_byte(v[c] >> 8);
                row[std::size_t(x) * 8 + c * 2 + 1] = png_byte(v[c] & 0xFF);
            }
        }
        png_write_row(png, row.data());
    }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

// An 8-bit RGB TIFF of w x h in strips of 16 rows or in tiles of tileW x
// tileH (tileW 0: strips), written with libtiff, not compressed unless asked.
inline bool WriteTiff(const QString& path, int w, int h, int tileW, int tileH, int compression = COMPRESSION_NONE)
{
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tif)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(w));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(h));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    auto pixel = [&](int x, int y, std::uint8_t* out) {
        quint32 seed = quint32(x) * 2654435761u ^ quint32(y) * 40503u;
        const int n = int(Noise(seed)) - 8;
        out[0] = std::uint8_t(std::clamp(x * 255 / w + n, 0, 255));
        out[1] = std::uint8_t(std::clamp(y * 255 / h + n, 0, 255));
        out[2] = std::uint8_t(std::clamp(255 - (x * 255 / w + y * 255 / h) / 2 + n, 0, 255));
    };
    bool ok = true;
    if (tileW == 0) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
        std::vector<std::uint8_t> row(std::size_t(w) * 3);
        for (int y = 0; y < h && ok; ++y) {
            for (int x = 0; x < w; ++x)
                pixel(x, y, &row[std::size_t(x) * 3]);
            ok = TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0) == 1;
        }
    } else {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, std::uint32_t(tileW));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, std::uint32_t(tileH));
        std::vector<std::uint8_t> tile(std::size_t(tileW) * tileH * 3);
        for (int ty = 0; ty < h && ok; ty += tileH)
            for (int tx = 0; tx < w && ok; tx += tileW) {
                for (int y = 0; y < tileH; ++y)
                    for (int x = 0; x < tileW; ++x)
                        pixel(std::min(tx + x, w - 1), std::min(ty + y, h - 1), &tile[(std::size_t(y) * tileW + x) * 3]);
                ok = TIFFWriteTile(tif, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0) >= 0;
            }
    }
    TIFFClose(tif);
    return ok;
}
