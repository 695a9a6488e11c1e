#!/usr/bin/env python3
"""Writes the crafted files every reader must answer at once and within the
decoding process's limits: files whose headers claim far more than their
bytes hold, data shared or repeated, scans repeated, tall tiles, interlaced
frames and icon entries. Each is at most 256 KiB but one (the shared-DIB
icon, 1.1 MB) and goes to fuzz/corpus/decode/crafted_*, where the fuzz replay
and tests/test_limits.cpp read it.

Uses ImageMagick's convert (TIFF codings) and libjpeg-turbo's cjpeg and
jpegtran (progressive scans) where writing the coding by hand would be long.
"""
import lzma
import os
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "decode")


def write(name, data):
    with open(os.path.join(OUT, "crafted_" + name), "wb") as f:
        f.write(data)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, rows, colour_type=6, depth=8, interlace=0, idat_length=None):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace)
    data = zlib.compress(rows, 9)
    idat = chunk(b"IDAT", data)
    if idat_length is not None:  # a length field that runs past the end of the file
        idat = struct.pack(">I", idat_length) + b"IDAT" + data
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + idat
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + idat + chunk(b"IEND", b"")


def noise(n, seed=1):
    out = bytearray(n)
    x = seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def ico(entries, blobs):
    """entries: (width, height, offset index); blobs: the data, laid out after
    the directory; an offset index names the blob an entry points at."""
    head = struct.pack("<HHH", 0, 1, len(entries))
    start = 6 + 16 * len(entries)
    offsets, at = [], start
    for b in blobs:
        offsets.append(at)
        at += len(b)
    directory = b"".join(
        struct.pack("<BBBBHHII", w & 0xFF, h & 0xFF, 0, 0, 1, 32, len(blobs[i]), offsets[i]) for w, h, i in entries)
    return head + directory + b"".join(blobs)


def dib(side):
    header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + noise(side * side * 4, side) + b"\0" * ((side + 31) // 32 * 4 * side)


def run(*command, **kw):
    subprocess.run(command, check=True, **kw)


def jpegs(tmp):
    # A progressive frame header claiming 16384 x 16384 in 4:4:4 before a few
    # scans of an 8 x 8 picture: the frame's size is patched in.
    small = os.path.join(tmp, "small.ppm")
    with open(small, "wb") as f:
        f.write(b"P6 8 8 255\n" + noise(8 * 8 * 3))
    prog = subprocess.run(["cjpeg", "-progressive", "-sample", "1x1", "-quality", "90", small],
                          check=True, capture_output=True).stdout
    data = bytearray(prog)
    at = data.find(b"\xff\xc2")
    struct.pack_into(">HH", data, at + 5, 16384, 16384)
    write("jpeg_progressive_claims_16384.jpg", bytes(data))

    # One scan repeated 1500 times: a progressive picture's last scan (a
    # refinement of every AC coefficient, a few bytes for a flat picture)
    # copied before the end of the image.
    picture = os.path.join(tmp, "grey.pgm")
    with open(picture, "wb") as f:
        f.write(b"P5 1024 1024 255\n" + bytes(1024 * 1024))
    base = subprocess.run(["cjpeg", "-progressive", "-quality", "50", picture], check=True,
                          capture_output=True).stdout
    last = base.rfind(b"\xff\xda")
    end = base.rfind(b"\xff\xd9")
    write("jpeg_scan_repeated_1500.jpg", base[:end] + base[last:end] * 1500 + base[end:])


def tiff_tiles(width, height, tile_w, tile_h, coding, tiles):
    """A little-endian TIFF of 16-bit RGBA (unassociated alpha) in tiles,
    each tile its own coded bytes."""
    count = len(tiles)
    entries = []
    data = bytearray(b"II*\0" + struct.pack("<I", 0))
    bits_at = len(data)
    data += struct.pack("<HHHH", 16, 16, 16, 16)
    tile_offsets = []
    for t in tiles:
        tile_offsets.append(len(data))
        data += t
    offsets_at = len(data)
    data += b"".join(struct.pack("<I", o) for o in tile_offsets)
    counts_at = len(data)
    data += b"".join(struct.pack("<I", len(t)) for t in tiles)
    short, long_ = 3, 4
    entries = [(256, long_, 1, width), (257, long_, 1, height), (258, short, 4, bits_at), (259, short, 1, coding),
               (262, short, 1, 2), (277, short, 1, 4), (284, short, 1, 1), (322, long_, 1, tile_w),
               (323, long_, 1, tile_h), (324, long_, count, offsets_at), (325, long_, count, counts_at),
               (338, short, 1, 2)]
    if len(data) % 2:
        data += b"\0"
    struct.pack_into("<I", data, 4, len(data))
    data += struct.pack("<H", len(entries))
    for tag, kind, n, value in entries:
        data += struct.pack("<HHI", tag, kind, n) + (struct.pack("<HH", value, 0) if kind == short and n == 1
                                                      else struct.pack("<I", value))
    data += struct.pack("<I", 0)
    return bytes(data)


def tiffs(tmp):
    # 16-bit RGBA in 16 x 16384 tiles, each tile its own coded bytes: the
    # flat tiles take a few hundred bytes each, while one band of them across
    # the picture is 128 MiB decoded (and the sums of every grid row, were
    # they summed where they lie, 18 MiB). Read a column of tiles at a time.
    width, height, tw, th = 1024, 16384, 16, 16384
    flat = (b"\x00\x33\x00\x66\x00\x99\xff\xff") * (tw * th)
    raw = os.path.join(tmp, "tile.raw")
    with open(raw, "wb") as f:
        f.write(flat)
    coded = {
        "deflate": (8, zlib.compress(flat, 9)),
        "lzma": (34925, lzma.compress(flat)),
        "zstd": (50000, subprocess.run(["zstd", "-19", "-c", raw], check=True, capture_output=True).stdout),
    }
    for name, (coding, tile) in coded.items():
        write("tiff_tall_tiles_%s.tif" % name, tiff_tiles(width, height, tw, th, coding, [tile] * (width // tw)))


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        if old.startswith("crafted_"):
            os.remove(os.path.join(OUT, old))

    # Icons: 8000 entries sharing one 256 x 256 PNG; 2000 sharing one small
    # PNG; 1024 sharing one 512 x 512 DIB (1.1 MB, beyond the others' size).
    flat256 = png(256, 256, b"".join(b"\0" + b"\x40\x80\xc0\xff" * 256 for _ in range(256)))
    write("ico_8000_entries_one_png.ico", ico([(0, 0, 0)] * 8000, [flat256]))
    write("ico_2000_entries_shared.ico", ico([(0, 0, 0)] * 2000, [flat256]))
    write("ico_1024_entries_one_dib.ico", ico([(0, 0, 0)] * 1024, [dib(512)]))
    # Overlapping entries: the second entry's header and pixels lie inside the
    # first's pixels and run on past them.
    second = dib(64)
    first_header = struct.pack("<IiiHHIIiiII", 40, 64, 128, 1, 32, 0, 0, 0, 0, 0, 0)
    blob = first_header + noise(8192, 7) + second
    data = bytearray(ico([(64, 64, 0), (64, 64, 0)], [blob]))
    struct.pack_into("<I", data, 6 + 16 + 12, 6 + 32 + 40 + 8192)
    write("ico_entries_overlap.ico", bytes(data))

    # PNG: interlaced, claiming 16384 x 16384 from a few bytes; and one whose
    # IDAT length field claims 16 MB past the end of the file.
    write("png_interlaced_claims_16384.png",
          png(16384, 16384, b"\0" * (1 + 16384 * 4) * 4, interlace=1))
    write("png_interlaced_idat_past_end.png",
          png(8192, 8192, b"\0" * (1 + 8192 * 4) * 64, interlace=1, idat_length=16 << 20))
    write("png_claims_65535.png", png(65535, 65535, b"\0" * 16))
    # Honest: a flat 8192 x 8192 picture whose deflate data really holds it
    # (about 70 KB), read a row at a time.
    write("png_flat_8192_honest.png", png(8192, 8192, (b"\0" + b"\x20" * 8192) * 8192, colour_type=0))

    # GIF: an interlaced 16383 x 16383 frame from a few bytes of LZW.
    lzw = bytes([2, 2, 0x44, 0x01, 0])
    write("gif_interlaced_claims_16383.gif",
          b"GIF89a" + struct.pack("<HHBBB", 16383, 16383, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff" +
          b"\x2c" + struct.pack("<HHHHB", 0, 0, 16383, 16383, 0x40) + lzw + b"\x3b")

    # BMP: run-length codes that end at once, claiming 65535 x 65535.
    rle = b"\x00\x01"
    header = struct.pack("<IiiHHIIiiII", 40, 65535, 65535, 1, 8, 1, len(rle), 0, 0, 256, 0)
    palette = b"\0\0\0\0" * 256
    write("bmp_rle8_ends_at_once.bmp",
          b"BM" + struct.pack("<IHHI", 14 + 40 + 1024 + len(rle), 0, 0, 14 + 40 + 1024) + header + palette + rle)

    with tempfile.TemporaryDirectory() as tmp:
        jpegs(tmp)
        tiffs(tmp)


if __name__ == "__main__":
    main()
