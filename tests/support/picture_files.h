#pragma once
// Picture files written byte by byte, for the variants that no library the
// tests have writes: little-endian fields, random samples, BMPs of any header,
// masks and palette, and GIF frames anywhere on a screen, interlaced or not.
#include <QByteArray>

#include <array>

namespace picture_files {

void Put8(QByteArray& b, int v);
void Put16(QByteArray& b, int v);
void Put32(QByteArray& b, qint64 v);
// n random bytes, the same for the same seed.
QByteArray RandomBytes(qsizetype n, quint32 seed);

// A BMP of any header, masks and palette around `pixels` (rows as stored).
struct BmpFixture {
    int w = 37, h = 23, bpp = 24;
    int compression = 0;
    int infoSize = 40;
    std::array<quint32, 4> masks{};  // after a 40-byte header (BITFIELDS: 3, ALPHABITFIELDS: 4) or inside a longer one
    int paletteEntries = 0;          // declared as biClrUsed; `palette` holds them, 4 bytes each
    bool topDown = false;
};

QByteArray BmpFile(const BmpFixture& b, const QByteArray& pixels, const QByteArray& palette);

// A GIF of one frame at (left, top) on a screen, its LZW data left
// uncompressed (a clear code every 254 codes keeps codes 9 bits wide).
struct GifFixture {
    int screenW = 37, screenH = 23;
    int left = 0, top = 0, w = 37, h = 23;
    int globalColours = 256, localColours = 0;  // powers of 2, or 0 for none
    int background = 0;
    int transparent = -1;
    bool interlaced = false;
};

QByteArray GifFile(const GifFixture& g, const QByteArray& indices);

}  // namespace picture_files
