#!/usr/bin/env python3
"""Writes the PCX, ICO and PNG seeds of fuzz/corpus/ that ImageMagick cannot make:
one small file per variant the readers know. The decode corpus is the fixture
set of tests/data/valid/ (copied by fuzz/make_corpus.sh) plus these."""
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


if __name__ == "__main__":
    root = os.path.dirname(os.path.abspath(__file__))
    for name, blob in pcx_variants().items():
        open(os.path.join(root, "corpus", "pcx", name), "wb").write(blob)
    for name, blob in ico_variants().items():
        open(os.path.join(root, "corpus", "ico", name), "wb").write(blob)
    for name, blob in png_variants().items():
        open(os.path.join(root, "corpus", "png", name), "wb").write(blob)
