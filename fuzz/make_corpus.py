#!/usr/bin/env python3
"""Writes the PCX, ICO, PNG and row-reader (BMP, GIF, TIFF) seeds of fuzz/corpus/
that ImageMagick cannot make: one small file per variant the readers know, and
for the row readers pictures over 256 a side, which DecodePicture shrinks while
reading. The decode corpus is the fixture set of tests/data/valid/ (copied by
fuzz/make_corpus.sh) plus these."""
import os
import struct
import sys
import zlib

W, H = 12, 6
QUAD = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]


def quad(x, y):
    return (2 if y >= H // 2 else 0) + (1 if x >= W // 2 else 0)


def rle(data):
    out = bytearray()
    i = 0
    while i < len(data):
        v = data[i]
        n = 1
        while i + n < len(data) and data[i + n] == v and n < 63:
            n += 1
        if n > 1 or v >= 0xC0:
            out += bytes([0xC0 | n, v])
        else:
            out.append(v)
        i += n
    return bytes(out)


def pcx(bpp, planes, bpl, lines, palette16=b"", end_palette=b"", encoded=True, version=5):
    header = struct.pack("<BBBBHHHHHH", 0x0A, version, 1 if encoded else 0, bpp, 0, 0, W - 1, H - 1, 72, 72)
    header += palette16.ljust(48, b"\0") + b"\0" + struct.pack("<BHH", planes, bpl, 1) + b"\0" * 58
    data = b"".join(lines)
    body = rle(data) if encoded else data
    return header + body + (b"\x0c" + end_palette if end_palette else b"")


def pcx_variants():
    pal16 = b"".join(bytes(c) for c in QUAD)
    out = {}
    bpl = 2
    lines = []
    for y in range(H):
        bits = 0
        for x in range(W):
            bits |= (0 if quad(x, y) == 0 else 1) << (15 - x)
        lines.append(struct.pack(">H", bits))
    out["pcx_1bit.pcx"] = pcx(1, 1, bpl, lines)
    lines = [bytes((quad(x, y) << 4) | quad(x + 1, y) for x in range(0, W, 2)) for y in range(H)]
    out["pcx_4bit_packed.pcx"] = pcx(4, 1, W // 2, lines, pal16)
    lines = []
    for y in range(H):
        row = b""
        for p in range(4):
            bits = 0
            for x in range(W):
                bits |= ((quad(x, y) >> p) & 1) << (15 - x)
            row += struct.pack(">H", bits)
        lines.append(row)
    out["pcx_4planes.pcx"] = pcx(1, 4, 2, lines, pal16)
    lines = [bytes(quad(x, y) for x in range(W)) for y in range(H)]
    out["pcx_8bit.pcx"] = pcx(8, 1, W, lines, end_palette=pal16.ljust(768, b"\0"))
    lines = [b"".join(bytes(QUAD[quad(x, y)][c] for x in range(W)) for c in range(3)) for y in range(H)]
    out["pcx_24bit.pcx"] = pcx(8, 3, W, lines)
    out["pcx_24bit_raw.pcx"] = pcx(8, 3, W, lines, encoded=False)
    lines = [b"".join(bytes((QUAD[quad(x, y)] + (0 if quad(x, y) == 3 else 255,))[c] for x in range(W)) for c in range(4))
             for y in range(H)]
    out["pcx_32bit.pcx"] = pcx(8, 4, W, lines)
    return out


def dib(w, h, bpp, alpha=True):
    palette = b""
    if bpp <= 8:
        palette = b"".join(bytes((b, g, r, 0)) for r, g, b in QUAD).ljust(4 << bpp, b"\0")
    stride = (w * bpp + 31) // 32 * 4
    xor = bytearray()
    for y in reversed(range(h)):
        row = bytearray(stride)
        for x in range(w):
            q = quad(x * W // w, y * H // h)
            if bpp == 32:
                r, g, b = QUAD[q]
                row[4 * x:4 * x + 4] = bytes((b, g, r, 0 if (q == 3 or not alpha) else 255))
            elif bpp == 24:
                r, g, b = QUAD[q]
                row[3 * x:3 * x + 3] = bytes((b, g, r))
            else:
                bit = x * bpp
                row[bit // 8] |= (q & ((1 << bpp) - 1)) << (8 - bpp - bit % 8)
        xor += row
    mstride = (w + 31) // 32 * 4
    mask = bytearray()
    for y in reversed(range(h)):
        row = bytearray(mstride)
        for x in range(w):
            if quad(x * W // w, y * H // h) == 3:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    header = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, bpp, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + palette + bytes(xor) + bytes(mask)


def png(w, h):
    raw = b"".join(b"\0" + b"".join(bytes(QUAD[quad(x * W // w, y * H // h)]) + (b"\0" if quad(x * W // w, y * H // h) == 3 else b"\xff")
                                    for x in range(w)) for y in range(h))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def png_kind(w, h, colour_type, depth, interlace=0):
    """A w x h PNG of the quadrant pattern in any colour type and depth."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    maxv = (1 << depth) - 1
    rows = b""
    for y in range(h):
        samples = []
        for x in range(w):
            q = quad(x * W // w, y * H // h)
            r, g, b = QUAD[q]
            grey = (r + g + b) // 3
            a = 0 if q == 3 else 255
            px = {0: [grey], 2: [r, g, b], 3: [q], 4: [grey, a], 6: [r, g, b, a]}[colour_type]
            samples += [v if colour_type == 3 else v * maxv // 255 for v in px]
        if depth == 16:
            row = b"".join(struct.pack(">H", v) for v in samples)
        elif depth == 8:
            row = bytes(samples)
        else:
            bits = "".join(format(v, "0%db" % depth) for v in samples)
            bits += "0" * (-len(bits) % 8)
            row = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
        rows += b"\0" + row
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    extra = b""
    if colour_type == 3:
        extra = chunk(b"PLTE", b"".join(bytes(c) for c in QUAD)) + chunk(b"tRNS", b"\xff\xff\xff\x00")
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, interlace)) + \
        extra + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def png_variants():
    """PNGs larger than 256 a side, which the decoder shrinks while reading."""
    return {
        "reduced_rgb8.png": png_kind(600, 300, 2, 8),
        "reduced_rgba8.png": png_kind(600, 300, 6, 8),
        "reduced_rgba16.png": png_kind(300, 600, 6, 16),
        "reduced_grey1.png": png_kind(520, 260, 0, 1),
        "reduced_grey_alpha8.png": png_kind(300, 300, 4, 8),
        "reduced_palette4_trns.png": png_kind(400, 280, 3, 4),
    }


def ico(entries, kind=1, planes_bits=None):
    out = struct.pack("<HHH", 0, kind, len(entries))
    offset = 6 + 16 * len(entries)
    data = b""
    for i, (w, h, bpp, blob) in enumerate(entries):
        planes, bits = planes_bits if planes_bits else (1, bpp)
        out += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, planes, bits, len(blob), offset + len(data))
        data += blob
    return out + data


def ico_variants():
    out = {}
    for bpp in (1, 4, 8, 24, 32):
        out["ico_%dbit.ico" % bpp] = ico([(16, 16, bpp, dib(16, 16, bpp))])
    out["ico_32bit_mask_only.ico"] = ico([(16, 16, 32, dib(16, 16, 32, alpha=False))])
    out["ico_png.ico"] = ico([(24, 24, 32, png(24, 24))])
    out["ico_sizes.ico"] = ico([(16, 16, 4, dib(16, 16, 4)), (16, 16, 32, dib(16, 16, 32)),
                                (32, 32, 8, dib(32, 32, 8)), (48, 48, 32, png(48, 48))])
    out["ico_planes0.ico"] = ico([(16, 16, 24, dib(16, 16, 24))], planes_bits=(0, 0))
    out["cur_8bit.cur"] = ico([(16, 16, 8, dib(16, 16, 8))], kind=2, planes_bits=(3, 5))
    return out


def bmp(w, h, bpp, compression=0, info=40, masks=None, colours=0, top_down=False):
    """A w x h BMP of the quadrant pattern: palette index = quadrant, else the colours."""
    stride = (w * bpp + 31) // 32 * 4
    rows = []
    for y in range(h):
        row = bytearray(stride)
        for x in range(w):
            q = quad(x * W // w, y * H // h)
            r, g, b = QUAD[q]
            a = 0 if q == 3 else 255
            if bpp <= 8:
                row[x * bpp // 8] |= (q & ((1 << bpp) - 1)) << (8 - bpp - (x * bpp) % 8)
            elif bpp == 16:
                v = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3
                if masks and masks[3]:
                    v = (r >> 4) << 8 | (g >> 4) << 4 | b >> 4 | (a >> 4) << 12
                row[2 * x:2 * x + 2] = struct.pack("<H", v)
            elif bpp == 24:
                row[3 * x:3 * x + 3] = bytes((b, g, r))
            else:
                row[4 * x:4 * x + 4] = bytes((b, g, r, a))
        rows.append(bytes(row))
    pixels = b"".join(rows if top_down else reversed(rows))
    header = struct.pack("<IiiHHIIiiII", info, w, -h if top_down else h, 1, bpp, compression, len(pixels), 2835, 2835,
                         colours, 0)
    extra = b""
    if info > 40:
        header += struct.pack("<IIII", *(masks or (0, 0, 0, 0))) + b"BGRs" + b"\0" * (info - 60)
    elif compression == 3:
        extra = struct.pack("<III", *masks[:3])
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in QUAD)[:4 * (colours or (1 << bpp))].ljust(
        4 * (colours or (1 << bpp)), b"\0") if bpp <= 8 else b""
    off = 14 + len(header) + len(extra) + len(palette)
    return b"BM" + struct.pack("<IHHI", off + len(pixels), 0, 0, off) + header + extra + palette + pixels


def gif(w, h, transparent=None, interlaced=False, left=0, top=0, screen=None):
    """A GIF of the quadrant pattern, its LZW data uncompressed (a clear code every 2 codes)."""
    sw, sh = screen or (w, h)
    out = b"GIF89a" + struct.pack("<HHBBB", sw, sh, 0x80 | 0x70 | 1, 0, 0) + b"".join(bytes(c) for c in QUAD)
    if transparent is not None:
        out += b"\x21\xf9\x04\x01\0\0" + bytes([transparent]) + b"\0"
    out += b"\x2c" + struct.pack("<HHHHB", left, top, w, h, 0x40 if interlaced else 0)
    order = list(range(h))
    if interlaced:
        order = list(range(0, h, 8)) + list(range(4, h, 8)) + list(range(2, h, 4)) + list(range(1, h, 2))
    codes = [4]
    for y in order:
        for x in range(w):
            codes.append(quad(x * W // w, y * H // h))
            if codes[-2] != 4 and codes[-3] == 4:
                codes.append(4)
    codes.append(5)
    # Minimum code size 2: codes of 3 bits, reset by a clear code before the table grows.
    data = bytearray()
    bits = nbits = 0
    for c in codes:
        bits |= c << nbits
        nbits += 3
        while nbits >= 8:
            data.append(bits & 255)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 255)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + bytes(data[i:i + 255]) for i in range(0, len(data), 255))
    return out + b"\x02" + blocks + b"\0\x3b"


def packbits(data):
    out = bytearray()
    i = 0
    while i < len(data):
        n = 1
        while i + n < len(data) and n < 128 and data[i + n] == data[i]:
            n += 1
        if n >= 2:
            out += bytes([257 - n, data[i]])
        else:
            out += bytes([0, data[i]])
        i += n
    return bytes(out)


def tiff(w, h, kind="rgb", bits=8, tile=0, rows_per_strip=8, compression=1, orientation=1):
    """A little-endian TIFF of the quadrant pattern: rgb, rgba (unassociated), grey or palette.
    `tile`: a side of square tiles, or (width, height)."""
    tw, th = tile if isinstance(tile, tuple) else (tile, tile)
    spp = {"rgb": 3, "rgba": 4, "grey": 1, "palette": 1}[kind]
    def sample_row(y, x0, x1):
        out = bytearray()
        for x in range(x0, x1):
            q = quad(min(x, w - 1) * W // w, min(y, h - 1) * H // h)
            r, g, b = QUAD[q]
            v = {"rgb": [r, g, b], "rgba": [r, g, b, 0 if q == 3 else 255], "grey": [(r + g + b) // 3],
                 "palette": [q]}[kind]
            for s in v:
                if bits == 16:
                    out += struct.pack("<H", s * 257)
                elif bits == 8:
                    out.append(s)
                else:
                    out.append(s)
        if bits < 8:  # palette of 4 bits
            packed = bytearray()
            for i in range(0, len(out), 2):
                packed.append(out[i] << 4 | (out[i + 1] if i + 1 < len(out) else 0))
            out = packed
        return bytes(out)
    chunks = []
    if tile:
        for ty in range(0, h, th):
            for tx in range(0, w, tw):
                chunks.append(b"".join(sample_row(ty + y, tx, tx + tw) for y in range(th)))
    else:
        for sy in range(0, h, rows_per_strip):
            chunks.append(b"".join(sample_row(y, 0, w) for y in range(sy, min(h, sy + rows_per_strip))))
    if compression == 32773:
        chunks = [packbits(c) for c in chunks]
    photometric = {"rgb": 2, "rgba": 2, "grey": 1, "palette": 3}[kind]
    entries = [(256, 4, [w]), (257, 4, [h]), (258, 3, [bits] * spp), (259, 3, [compression]), (262, 3, [photometric]),
               (274, 3, [orientation]), (277, 3, [spp]), (284, 3, [1])]
    if kind == "rgba":
        entries.append((338, 3, [2]))
    if kind == "palette":
        n = 1 << bits
        cmap = [QUAD[i][c] * 257 if i < 4 else 0 for c in range(3) for i in range(n)]
        entries.append((320, 3, cmap))
    data = bytearray()
    offsets = []
    base = 8
    for c in chunks:
        offsets.append(base + len(data))
        data += c
        if len(data) % 2:
            data.append(0)
    if tile:
        entries += [(322, 4, [tw]), (323, 4, [th]), (324, 4, offsets), (325, 4, [len(c) for c in chunks])]
    else:
        entries += [(273, 4, offsets), (278, 4, [rows_per_strip]), (279, 4, [len(c) for c in chunks])]
    entries.sort()
    ifd_at = base + len(data)
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    ifd = struct.pack("<H", len(entries))
    extra = bytearray()
    for tag, typ, values in entries:
        fmt = "<H" if typ == 3 else "<I"
        packed = b"".join(struct.pack(fmt, v) for v in values)
        if len(packed) <= 4:
            ifd += struct.pack("<HHI", tag, typ, len(values)) + packed.ljust(4, b"\0")
        else:
            ifd += struct.pack("<HHII", tag, typ, len(values), extra_at + len(extra))
            extra += packed
    ifd += b"\0\0\0\0"
    return b"II*\0" + struct.pack("<I", ifd_at) + bytes(data) + ifd + bytes(extra)


def rows_variants():
    """The row readers' seeds: small variants, and ones over 256 a side."""
    out = {
        "bmp_1bit.bmp": bmp(W, H, 1, colours=2),
        "bmp_4bit.bmp": bmp(W, H, 4),
        "bmp_8bit_topdown.bmp": bmp(W, H, 8, colours=4, top_down=True),
        "bmp_16bit.bmp": bmp(W, H, 16),
        "bmp_16bit_v4_alpha.bmp": bmp(W, H, 16, 3, 108, (0x0F00, 0x00F0, 0x000F, 0xF000)),
        "bmp_24bit.bmp": bmp(W, H, 24),
        "bmp_32bit_v5_alpha.bmp": bmp(W, H, 32, 3, 124, (0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
        "gif.gif": gif(W, H),
        "gif_interlaced_transparent.gif": gif(W, H, transparent=3, interlaced=True),
        "gif_offset.gif": gif(W, H, left=3, top=2, screen=(W + 5, H + 4)),
        "tiff_rgb_strips.tif": tiff(W, H, rows_per_strip=2),
        "tiff_rgba_tiles.tif": tiff(W, H, "rgba", tile=16),
        "tiff_rgb16_packbits.tif": tiff(W, H, bits=16, compression=32773),
        "tiff_grey_orientation6.tif": tiff(W, H, "grey", orientation=6),
        "tiff_palette4.tif": tiff(W, H, "palette", bits=4),
        "reduced_bmp_8bit.bmp": bmp(300, 270, 8),
        "reduced_bmp_32bit_alpha.bmp": bmp(270, 300, 32, 3, 108, (0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
        "reduced_gif_transparent.gif": gif(300, 260, transparent=3),
        "reduced_tiff_rgb_packbits.tif": tiff(300, 280, compression=32773, rows_per_strip=16),
        "reduced_tiff_rgba_tiles.tif": tiff(288, 300, "rgba", tile=32, compression=32773),
        # Tiles taller than wide: the page read by columns.
        "tiff_palette4_tall_tiles.tif": tiff(40, 30, "palette", bits=4, tile=(16, 32)),
        "reduced_tiff_rgb_tall_tiles.tif": tiff(300, 290, tile=(16, 160), compression=32773),
    }
    return out


if __name__ == "__main__":
    root = os.path.dirname(os.path.abspath(__file__))
    for name, blob in pcx_variants().items():
        open(os.path.join(root, "corpus", "pcx", name), "wb").write(blob)
    for name, blob in ico_variants().items():
        open(os.path.join(root, "corpus", "ico", name), "wb").write(blob)
    for name, blob in png_variants().items():
        open(os.path.join(root, "corpus", "png", name), "wb").write(blob)
    for name, blob in rows_variants().items():
        open(os.path.join(root, "corpus", "rows", name), "wb").write(blob)
