/*
 * Builds BMP and GIF files in memory from a fixture's fields and the caller's pixel bytes,
 * appending each field low byte first. BMP pixels go in exactly as given, so row order and padding
 * are the caller's work. GIF indices are wrapped in LZW codes that never refer back to earlier
 * data. GIF colour tables come from fixed seeds, so equal input gives equal files.
 */
#include "tests/support/picture_files.h"

#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <utility>

namespace picture_files {

void Put8(QByteArray& b, int v) { b.append(char(v & 0xFF)); }
void Put16(QByteArray& b, int v)
{
    Put8(b, v);
    Put8(b, v >> 8);
}
void Put32(QByteArray& b, qint64 v)
{
    // Masking keeps negative values in two's complement: a top-down height of -2 becomes FE FF FF
    // FF.
    Put16(b, int(v & 0xFFFF));
    Put16(b, int((v >> 16) & 0xFFFF));
}

QByteArray RandomBytes(qsizetype n, quint32 seed)
{
    QByteArray b(n, '\0');
    QRandomGenerator random(seed);
    for (char& c : b)
        c = char(random.bounded(256));
    return b;
}

QByteArray BmpFile(const BmpFixture& b, const QByteArray& pixels, const QByteArray& palette)
{
    QByteArray info;
    Put32(info, b.infoSize);
    Put32(info, b.w);
    Put32(info, b.topDown ? -b.h : b.h);
    Put16(info, 1);
    Put16(info, b.bpp);
    Put32(info, b.compression);
    Put32(info, pixels.size());
    Put32(info, 2835);
    Put32(info, 2835);
    Put32(info, b.paletteEntries);
    Put32(info, 0);
    QByteArray masks;
    if (b.infoSize > 40) {
        for (quint32 m : b.masks)
            Put32(info, m);
        info.append(QByteArray(b.infoSize - info.size(), '\0'));
    } else if (b.compression == 3 || b.compression == 6) {
        // A 40-byte header has no room for masks, so they follow it and push the pixels back:
        // three masks give an offset of 14 + 40 + 12 = 66 before any palette.
        for (int c = 0; c < (b.compression == 6 ? 4 : 3); ++c)
            Put32(masks, b.masks[std::size_t(c)]);
    }
    const int offBits = 14 + int(info.size() + masks.size() + palette.size());
    QByteArray file("BM");
    Put32(file, offBits + pixels.size());
    Put32(file, 0);
    Put32(file, offBits);
    return file + info + masks + palette + pixels;
}

QByteArray GifFile(const GifFixture& g, const QByteArray& indices)
{
    // The field holds n for a table of 2^(n+1) colours: 256 gives 7. Only powers of two match the
    // bytes appended.
    auto tableBits = [](int colours) { return std::max(0, int(std::log2(colours)) - 1); };
    QByteArray out("GIF89a");
    Put16(out, g.screenW);
    Put16(out, g.screenH);
    Put8(out, g.globalColours ? 0x80 | 0x70 | tableBits(g.globalColours) : 0);
    Put8(out, g.background);
    Put8(out, 0);
    out += RandomBytes(3 * g.globalColours, 7);
    if (g.transparent >= 0)
        out += QByteArray("\x21\xF9\x04\x01\0\0", 6) + char(g.transparent) + QByteArray(1, '\0');
    Put8(out, 0x2C);
    Put16(out, g.left);
    Put16(out, g.top);
    Put16(out, g.w);
    Put16(out, g.h);
    Put8(out, (g.localColours ? 0x80 | tableBits(g.localColours) : 0) | (g.interlaced ? 0x40 : 0));
    out += RandomBytes(3 * g.localColours, 9);
    QByteArray rows;
    if (g.interlaced) {
        // Eight rows are stored as 0, 4, 2, 6, 1, 3, 5, 7.
        for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
            for (int y = start; y < g.h; y += step)
                rows += indices.mid(qsizetype(y) * g.w, g.w);
    } else {
        rows = indices;
    }
    QList<int> codes{256};
    int run = 0;
    for (char c : rows) {
        codes.append(std::uint8_t(c));
        // A decoder adds an entry for each literal after the first, from 258 up. After 254
        // literals it has reached 510, so clearing here keeps codes at 9 bits.
        if (++run == 254) {
            codes.append(256);
            run = 0;
        }
    }
    codes.append(257);
    QByteArray lzw;
    quint32 bits = 0;
    int count = 0;
    for (int code : codes) {
        bits |= quint32(code) << count;
        // At most 7 bits wait between codes.
        for (count += 9; count >= 8; count -= 8, bits >>= 8)
            Put8(lzw, int(bits & 0xFF));
    }
    if (count > 0)
        Put8(lzw, int(bits & 0xFF));
    Put8(out, 8);
    for (qsizetype at = 0; at < lzw.size(); at += 255) {
        const QByteArray block = lzw.mid(at, 255);
        Put8(out, int(block.size()));
        out += block;
    }
    Put8(out, 0);
    Put8(out, 0x3B);
    return out;
}

}  // namespace picture_files
