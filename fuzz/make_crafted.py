#!/usr/bin/env python3
"""Writes the crafted files every reader must answer at once and within the
decoding process's limits: files whose headers claim far more than their
bytes hold, data shared or repeated, scans repeated, tall tiles, interlaced
frames and icon entries. Each is at most 256 KiB but one (the shared-DIB
icon, 1.1 MB) and goes to fuzz/corpus/decode/crafted_*, where the fuzz replay
and tests/test_limits.cpp read it (and the
decoding process's tests, with the hostile files of tests/data/hostile).

Uses ImageMagick's convert (TIFF codings) and libjpeg-turbo's cjpeg and
jpegtran (progressive scans) where writing the coding by hand would be long,
and avifenc, heif-enc and cjxl (scripts/deps.sh installs them) for the coded
picture inside an AVIF, HEIC or JPEG XL file whose boxes are then changed
here.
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


# Files that crash, freeze or swell a library, read only through the decoding
# process (tests/test_decoding_process.cpp); not in the fuzz corpus, whose
# replay decodes in its own process.
HOSTILE = os.path.join(HERE, "..", "tests", "data", "hostile")


def write_hostile(name, data):
    with open(os.path.join(HOSTILE, name), "wb") as f:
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


def svg(name, body, width=1000, height=1000):
    write_hostile(name, ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d">%s</svg>'
                 % (width, height, body)).encode())


def drawings():
    """Drawings whose cost no survey of their text foresees: librsvg does
    more than any count of elements says."""
    # One convolution of order 30 makes librsvg 2.54 panic (the process aborts).
    kernel = " ".join("1" for _ in range(30 * 30))
    svg("svg_convolve_order_30.svg", '<filter id="f"><feConvolveMatrix order="30" kernelMatrix="%s"/>'
        '</filter><rect width="100" height="100" fill="red" filter="url(#f)"/>' % kernel, 100, 100)
    # Minutes of noise inside one band.
    svg("svg_turbulence_octaves.svg", '<filter id="f"><feTurbulence baseFrequency="0.01" numOctaves="100000"/>'
        '</filter><rect width="1000" height="1000" filter="url(#f)"/>')
    # A pattern as large as the drawing, nested three deep.
    svg("svg_pattern_nested.svg",
        '<pattern id="a" width="1" height="1"><rect width="1000" height="1000" fill="red"/></pattern>'
        '<pattern id="b" width="1" height="1"><rect width="1000" height="1000" fill="url(#a)"/></pattern>'
        '<pattern id="c" width="1" height="1"><rect width="1000" height="1000" fill="url(#b)"/></pattern>'
        '<rect width="1000" height="1000" fill="url(#c)"/>')
    # One path of 12 000 segments, stroked wide with round joins.
    points = " ".join("L%d,%d" % ((i * 37) % 1000, (i * 91) % 1000) for i in range(12000))
    svg("svg_path_round_joins.svg", '<path d="M0,0 %s" fill="none" stroke="blue" stroke-width="40" '
        'stroke-linejoin="round"/>' % points)
    # A clip path of 5000 subpaths shared by 200 shapes.
    sub = "".join("M%d,%dh9v9h-9z" % ((i * 13) % 1000, (i * 29) % 1000) for i in range(5000))
    shapes = "".join('<rect x="%d" width="500" height="1000" clip-path="url(#c)"/>' % (i * 2)
                     for i in range(200))
    svg("svg_clip_5000_shared.svg", '<clipPath id="c"><path d="%s"/></clipPath>%s' % (sub, shapes))
    # A gradient of 5000 stops.
    stops = "".join('<stop offset="%f" stop-color="#%06x"/>' % (i / 5000, (i * 2654435761) & 0xFFFFFF)
                    for i in range(5000))
    svg("svg_gradient_5000_stops.svg", '<linearGradient id="g">%s</linearGradient>'
        '<rect width="1000" height="1000" fill="url(#g)"/>' % stops)


def text_chunks():
    """A PNG whose 30 zTXt chunks each inflate 8 KB to 8 MB: libpng held
    260 MB of text that no icon uses."""
    text = b"Comment\0\0" + zlib.compress(b"\0" * (8 << 20), 9)
    ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    data += chunk(b"zTXt", text) * 30
    data += chunk(b"IDAT", zlib.compress(b"\0\x80")) + chunk(b"IEND", b"")
    write_hostile("png_ztxt_30_chunks.png", data)


def shared_tags():
    """A 1 x 1 TIFF whose 4000 private tags all point at one 210 KB block:
    libtiff 4.5 reads each tag's data on its own, 1 GB in all."""
    block_size = 210000
    tags = [(256, 3, 1, 1), (257, 3, 1, 1), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
            (273, 4, 1, 0), (277, 3, 1, 1), (278, 3, 1, 1), (279, 4, 1, 1)]
    private = [(40000 + i, 7, block_size, 0) for i in range(4000)]
    entries = tags + private
    ifd_size = 2 + 12 * len(entries) + 4
    pixel = 8 + ifd_size
    block = pixel + 1
    out = bytearray(b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries)))
    for tag, kind, count, value in entries:
        if tag == 273:
            value = pixel
        if tag >= 40000:
            value = block
        if kind == 3:
            out += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0) + b"\x80" + b"\x55" * block_size
    write_hostile("tiff_4000_tags_one_block.tif", bytes(out))


def box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def patch_ispe(data, width, height):
    """Every ispe (image spatial extents: version and flags, then width and
    height of 4 bytes) of an AVIF or HEIC file set to width x height."""
    data = bytearray(data)
    at = data.find(b"ispe")
    while at >= 0:
        struct.pack_into(">II", data, at + 8, width, height)
        at = data.find(b"ispe", at + 4)
    return bytes(data)


def isobmff_and_jxl(tmp):
    """AVIF, HEIC and JPEG XL files whose boxes say more than their coded
    picture holds, or split it where no encoder would."""
    small = os.path.join(tmp, "small.png")
    grey = os.path.join(tmp, "grey.png")
    # A 64 x 64 picture of noise and a flat 64 x 64 one, written by Qt-free
    # means: a PNG of our own.
    rows = b"".join(b"\0" + noise(64 * 3, y + 1) for y in range(64))
    with open(small, "wb") as f:
        f.write(png(64, 64, rows, colour_type=2))
    with open(grey, "wb") as f:
        f.write(png(64, 64, (b"\0" + b"\x80" * 64) * 64, colour_type=0))

    def made(command, out):
        run(*command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()

    # AVIF, monochrome (4:0:0) at 12 bits, its ispe claiming 65535 x 65535
    # over a 64 x 64 coded picture.
    avif = os.path.join(tmp, "a.avif")
    base = made(["avifenc", "-s", "10", "-y", "400", "-d", "12", small, avif], avif)
    write_hostile("avif_400_12bit_ispe_65535.avif", patch_ispe(base, 65535, 65535))
    # HEIC, its ispe claiming 65535 x 65535 over a 64 x 64 coded picture.
    heic = os.path.join(tmp, "a.heic")
    base = made(["heif-enc", "-q", "50", small, "-o", heic], heic)
    write_hostile("heic_ispe_65535.heic", patch_ispe(base, 65535, 65535))
    # HEIC: a grid of 40 x 25 tiles of 256 x 256 (10240 x 6400), its 1000
    # references all to one flat tile item.
    flat = os.path.join(tmp, "flat256.png")
    with open(flat, "wb") as f:
        f.write(png(256, 256, (b"\0" + b"\x28\xa0\x5a" * 256) * 256, colour_type=2))
    tile = made(["heif-enc", "-q", "50", flat, "-o", heic], heic)
    write_hostile("heic_grid_1000_refs_one_tile.heic", heic_grid_one_tile(tile, 40, 25, 256))
    # JPEG XL: a container whose codestream (13 800 bytes) is split into
    # jxlp boxes of one byte each, the last one's index with its high bit set.
    jxl = os.path.join(tmp, "a.jxl")
    stream = made(["cjxl", "-d", "0", "-e", "1", small, jxl], jxl)
    if stream[:2] != b"\xff\x0a":
        raise SystemExit("cjxl wrote a container, not a bare codestream")
    boxes = box(b"JXL ", b"\r\n\x87\n") + box(b"ftyp", b"jxl \0\0\0\0jxl ")
    for i in range(len(stream)):
        index = i | (0x80000000 if i == len(stream) - 1 else 0)
        boxes += box(b"jxlp", struct.pack(">I", index) + stream[i:i + 1])
    write_hostile("jxl_jxlp_box_a_byte.jxl", boxes)


def children(data, start, end):
    """The boxes in data[start:end]: (type, body start, end)."""
    out = []
    while start + 8 <= end:
        size = struct.unpack_from(">I", data, start)[0]
        if size < 8 or start + size > end:
            break
        out.append((data[start + 4:start + 8], start + 8, start + size))
        start += size
    return out


def find(boxes, kind):
    return next(b for b in boxes if b[0] == kind)


def full_box(kind, version, flags, body):
    return box(kind, struct.pack(">I", version << 24 | flags) + body)


def heic_grid_one_tile(single, columns, rows, tile_side):
    """A HEIC grid of columns x rows tiles whose every reference (iref's
    dimg) names the same one tile item: heif-enc's one picture (item 1,
    hidden) and a grid item (2, primary) over it. Its properties are
    heif-enc's (ipco, ipma version 0 with 1-byte entries) and the grid's
    own ispe; iloc version 0 with 4-byte offsets and lengths."""
    top = children(single, 0, len(single))
    ftyp, meta = find(top, b"ftyp"), find(top, b"meta")
    inner = children(single, meta[1] + 4, meta[2])
    hdlr, iloc, iprp = find(inner, b"hdlr"), find(inner, b"iloc"), find(inner, b"iprp")
    ipco, ipma = find(children(single, iprp[1], iprp[2]), b"ipco"), find(children(single, iprp[1], iprp[2]), b"ipma")
    # heif-enc's iloc: version 0, offset, length and base offset sizes 4,
    # its first item one extent.
    assert single[iloc[1]] == 0 and struct.unpack_from(">H", single, iloc[1] + 4)[0] == 0x4440
    base, extents, offset, length = struct.unpack_from(">IHII", single, iloc[1] + 8 + 4)
    assert extents == 1
    tile = single[base + offset:base + offset + length]
    # Item 1's associations, as they are, and the grid's ispe after them.
    count = struct.unpack_from(">B", single, ipma[1] + 4 + 4 + 2)[0]
    assoc = single[ipma[1] + 4 + 4 + 3:ipma[1] + 4 + 4 + 3 + count]
    ipco_body = single[ipco[1]:ipco[2]]
    width, height = columns * tile_side, rows * tile_side
    ispe = full_box(b"ispe", 0, 0, struct.pack(">II", width, height))
    properties = len(children(single, ipco[1], ipco[2]))
    ipco_new = box(b"ipco", ipco_body + ispe)
    ipma_new = full_box(b"ipma", 0, 0, struct.pack(">I", 2) + struct.pack(">HB", 1, count) + assoc +
                        struct.pack(">HBB", 2, 1, properties + 1))
    infe = lambda item, kind, hidden: full_box(b"infe", 2, 1 if hidden else 0, struct.pack(">HH", item, 0) + kind + b"\0")
    iinf = full_box(b"iinf", 0, 0, struct.pack(">H", 2) + infe(1, b"hvc1", True) + infe(2, b"grid", False))
    dimg = box(b"dimg", struct.pack(">HH", 2, columns * rows) + struct.pack(">H", 1) * (columns * rows))
    iref = full_box(b"iref", 0, 0, dimg)
    pitm = full_box(b"pitm", 0, 0, struct.pack(">H", 2))
    grid = struct.pack(">BBBBHH", 0, 0, rows - 1, columns - 1, width, height)

    def assemble(mdat_at):
        entries = struct.pack(">HHHII", 1, 0, 1, mdat_at, len(tile)) + \
            struct.pack(">HHHII", 2, 0, 1, mdat_at + len(tile), len(grid))
        iloc_new = full_box(b"iloc", 0, 0, struct.pack(">BBH", 0x44, 0x00, 2) + entries)
        meta_new = full_box(b"meta", 0, 0, single[hdlr[1] - 8:hdlr[2]] + pitm + iinf + iref +
                            box(b"iprp", ipco_new + ipma_new) + iloc_new)
        return single[ftyp[1] - 8:ftyp[2]] + meta_new

    head = assemble(0)
    head = assemble(len(head) + 8)
    return head + box(b"mdat", tile + grid)


def idat_pieces():
    """PNGs whose deflate data is cut into 1-byte IDAT chunks, and one whose
    Adler-32 is wrong under a right CRC: libpng is told to pass over the
    Adler-32, so both are pictures."""
    side = 128
    ihdr = struct.pack(">IIBBBBB", side, side, 16, 4, 0, 0, 1)
    rows = bytearray()
    # Adam7's seven passes of a 128 x 128 picture of 16-bit grey and alpha
    # (a vertical gradient),
    # each row a filter byte and the samples.
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)):
        for y in range(y0, side, dy):
            rows += b"\0" + struct.pack(">HH", y * 512, 0xFFFF - y * 256) * len(range(x0, side, dx))
    data = zlib.compress(bytes(rows), 9)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    write_hostile("png_16bit_ga_interlaced_idat_bytes.png",
                  head + b"".join(chunk(b"IDAT", data[i:i + 1]) for i in range(len(data))) + chunk(b"IEND", b""))
    wrong = data[:-4] + struct.pack(">I", zlib.adler32(bytes(rows)) ^ 0x5A5A5A5A)
    write_hostile("png_adler32_wrong_crc_right.png", head + chunk(b"IDAT", wrong) + chunk(b"IEND", b""))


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

    drawings()
    text_chunks()
    shared_tags()

    with tempfile.TemporaryDirectory() as tmp:
        jpegs(tmp)
        tiffs(tmp)
        isobmff_and_jxl(tmp)
    idat_pieces()


if __name__ == "__main__":
    main()
