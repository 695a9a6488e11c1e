#!/usr/bin/python3
"""Every decoder at hand reads the icons Vantrel writes alike.

usage: check_ico.py FIXTURES_PROGRAM QT_DUMP_PROGRAM WINE_PROBE_EXE WORK_DIR

FIXTURES_PROGRAM (make_reader_fixtures) writes the icons into WORK_DIR with,
for each image, the pixels it should show (straight RGBA, alpha-0 pixels
black) and its kind: dib32 (a 32-bit BGRA DIB with its AND mask, every image
of the full set, 256x256 too) or dib24 (the classic 24-bit forms, transparent
where the AND mask is set). The icons: full.ico (16, 24, 32, 48, 64, 128, 256),
odd_sizes.ico (33, 1, 255, a fully opaque 20, a fully transparent 40, 5), and
the three classic forms (classic16.ico, classic32.ico, classic_both.ico) with a
few cells made transparent as the editor makes them.

Every icon's images' data must follow its directory right after it, back to
back in the directory's order, as the stream readers below rely on.

The decoders, and what "agree" means for each ("exact" = every byte of every
pixel equal to the expected straight RGBA):

- Qt 6 (its ico plugin, through QT_DUMP_PROGRAM): the images in directory order
  with their sizes and directory bit count (32; 0 for the classic forms,
  whose directory leaves it 0). DIB entries come back premultiplied (the
  reader puts the AND mask through QImage::setAlphaChannel, which keeps
  partial alpha but premultiplies), so they must equal the expected pixels
  premultiplied as Qt rounds, (c*a + (c*a >> 8) + 0x80) >> 8. Qt ignores the AND mask (32-bit
  entries: alpha rules there, as on Windows; classic forms: a known shortfall
  of its reader): masked classic cells may read as transparent or, as they do,
  as their pixel bytes, opaque black; every other cell exact.
- Pillow (python3-pil): the entries' sizes, directory bit counts (32; 0 for
  the classic forms) and data sizes in directory order (Pillow sorts them by
  size, so they are put back in order by offset); every image exact, the
  32-bit ones by alpha (Pillow ignores their mask), the classic ones by the
  mask.
- ImageMagick (identify, convert): one frame per image in directory order, its
  size, ICO, 8 bits a channel with alpha (sRGBA); every frame exact.
- GdkPixbuf (python3-gi): its ico loader gives one image, the largest. So:
  the whole file must give its largest image, exact; every image, cut out
  with its directory entry into a one-image icon, must read exact, 8 bits,
  4 channels.
- icoutils: `icotool -l` must list every image with its size, bit depth (32;
  24 for the classic forms, from their BITMAPINFOHEADER) and no palette,
  numbered in the order of the images' data in the file, which is the
  directory's; `icotool -x` must extract every image, its file name telling
  the same size and depth, each exact (read with Pillow's PNG reader); and
  so must `icotool -x -i N` for each number and `icotool -x -w W` for each
  width, one image alone each time (icotool reads the file as a stream, and
  asked for one image it must step over the others' data).
- Windows' own loader, as Wine implements it (wine64 running WINE_PROBE_EXE,
  built with MinGW-w64): LoadImageW(file, IMAGE_ICON, n, n, LR_LOADFROMFILE)
  for every size must load a colour bitmap of n x n, and DrawIconEx(DI_NORMAL)
  over white and over black must give the expected pixels blended over that
  background, c*a/255 + bg*(255-a)/255 rounded, within 1 (the 32-bit images
  are blended by alpha; a fully transparent one, having no alpha at all, is
  drawn by its mask, which must leave the background). The AND mask alone
  (DI_MASK over white) must be set exactly where alpha is below 128; for the
  classic forms, where the cells were made transparent. This is
  the one decoder that shows the mask of a 32-bit image: every other one
  takes alpha there and ignores the mask, as DI_NORMAL does. Wine takes a
  DIB image's size from the directory's byte, whose 0 stands for 256, as 0,
  and so never picks the 256x256 image from among others (Windows does):
  that image is checked cut out into a one-image icon. Wine runs
  headless (its icon loader and GDI need no display) in a prefix made once
  per run in a temporary folder and removed afterwards.

Prints one line per check and a closing "N passed, N failed"; exits 1 if any
check failed, or if a decoder is missing (scripts/deps.sh test installs them).
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402
from PIL import Image  # noqa: E402


@dataclass
class Entry:
    index: int
    size: int
    kind: str  # dib32 or dib24
    rgba: bytes  # what it should show: straight RGBA, rows top to bottom


class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, name, detail=""):
        if ok:
            self.passed += 1
            print(f"ok   - {name}")
        else:
            self.failed += 1
            print(f"FAIL - {name}: {detail}")
        sys.stdout.flush()
        return ok


def read_manifest(work):
    icons = {}
    for line in (work / "manifest.txt").read_text().splitlines():
        icon, index, size, kind, raw = line.split()
        icons.setdefault(icon, []).append(Entry(int(index), int(size), kind, (work / raw).read_bytes()))
    return icons


def image_data(data):
    """(bytes, offset) of each image, in directory order, as the file says."""
    count = struct.unpack_from("<H", data, 4)[0]
    return [struct.unpack_from("<II", data, 6 + 16 * i + 8) for i in range(count)]


def first_difference(got, want, n, mask_cells_may_be_black=False):
    """None when `got` equals `want` (straight RGBA) byte for byte, else where
    and how they differ. With mask_cells_may_be_black, an expected transparent
    pixel may also read as opaque black."""
    if len(got) != len(want):
        return f"{len(got)} bytes, expected {len(want)}"
    if got == want:
        return None
    for i in range(0, len(want), 4):
        g, w = got[i : i + 4], want[i : i + 4]
        if mask_cells_may_be_black and w[3] == 0 and g == b"\0\0\0\xff":
            continue
        if g != w:
            p = i // 4
            return f"pixel ({p % n}, {p // n}) is {g.hex()}, expected {w.hex()}"
    return None


def premultiplied_as_qt(rgba):
    out = bytearray(rgba)
    for i in range(0, len(out), 4):
        a = out[i + 3]
        for c in range(3):
            t = out[i + c] * a
            out[i + c] = (t + (t >> 8) + 0x80) >> 8
    return bytes(out)


def blended(rgba, background):
    """Straight RGBA over an opaque background, as blue, green, red, x."""
    out = bytearray(len(rgba))
    for i in range(0, len(rgba), 4):
        r, g, b, a = rgba[i : i + 4]
        for j, c in enumerate((b, g, r)):
            out[i + j] = (c * a + background * (255 - a) + 127) // 255
    return bytes(out)


def bgrx_difference(got, want, n, tolerance):
    if len(got) != len(want):
        return f"{len(got)} bytes, expected {len(want)}"
    for i in range(0, len(want), 4):
        if any(abs(got[i + j] - want[i + j]) > tolerance for j in range(3)):
            p = i // 4
            return f"pixel ({p % n}, {p // n}) is {got[i:i + 3].hex()} (BGR), expected {want[i:i + 3].hex()}"
    return None


def run(args, **kwargs):
    try:
        return subprocess.run(args, capture_output=True, check=False, **kwargs)
    except FileNotFoundError:
        return subprocess.CompletedProcess(args, 127, b"", f"{args[0]}: not found".encode())


# --- Qt ---------------------------------------------------------------------
def check_qt(report, qt_dump, path, entries, out):
    out.mkdir()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    result = run([qt_dump, str(path), str(out)], env=env)
    name = f"Qt {path.name}"
    lines = result.stdout.decode().split("\n")[:-1]
    if not report.check(result.returncode == 0, f"{name}: reads", result.stderr.decode()[-500:]):
        return
    read = [line.split() for line in lines]
    listed = [(int(r[1]), int(r[2]), r[4] if len(r) > 4 else "") for r in read]
    wanted = [(e.size, e.size, "0" if e.kind == "dib24" else "32") for e in entries]
    report.check(listed == wanted, f"{name}: images, sizes and bit counts in order", f"{listed} != {wanted}")
    for e, r in zip(entries, read):
        got = (out / f"{e.index}.raw").read_bytes()
        expected_format = "Format_ARGB32_Premultiplied"
        report.check(r[3] == expected_format, f"{name}[{e.index}] {e.size}: {expected_format}", r[3])
        problem = first_difference(got, premultiplied_as_qt(e.rgba), e.size, mask_cells_may_be_black=e.kind == "dib24")
        report.check(problem is None, f"{name}[{e.index}] {e.size}: pixels", problem)


# --- Pillow -----------------------------------------------------------------
def check_pillow(report, path, entries):
    name = f"Pillow {path.name}"
    records = image_data(path.read_bytes())
    with Image.open(path) as im:
        ico = im.ico
        # Pillow keeps the entries sorted by size; the offsets put them back in directory order.
        by_offset = {e["offset"]: i for i, e in enumerate(ico.entry)}
        in_order = [by_offset.get(offset) for _, offset in records]
        listed = [(ico.entry[i]["width"], ico.entry[i]["height"], ico.entry[i]["bpp"], ico.entry[i]["size"])
                  if i is not None else None for i in in_order]
        wanted = [(e.size, e.size, 0 if e.kind == "dib24" else 32, size) for e, (size, _) in zip(entries, records)]
        report.check(im.format == "ICO" and listed == wanted and len(listed) == len(entries),
                     f"{name}: entries, sizes, bit counts and data sizes", f"{listed} != {wanted}")
        for e, i in zip(entries, in_order):
            frame = ico.frame(i)
            problem = first_difference(frame.convert("RGBA").tobytes(), e.rgba, e.size)
            if frame.size != (e.size, e.size):
                problem = f"size {frame.size}"
            report.check(problem is None, f"{name}[{e.index}] {e.size}: pixels", problem)


# --- ImageMagick ------------------------------------------------------------
def check_imagemagick(report, path, entries):
    name = f"ImageMagick {path.name}"
    result = run(["identify", "-format", "%p %w %h %m %z %[channels]\n", str(path)])
    listed = [tuple(line.split()) for line in result.stdout.decode().splitlines()]
    wanted = [(str(i), str(e.size), str(e.size), "ICO", "8", "srgba") for i, e in enumerate(entries)]
    report.check(result.returncode == 0 and listed == wanted,
                 f"{name}: frames, sizes, ICO, 8-bit sRGBA", f"{listed} != {wanted} {result.stderr.decode()}")
    for i, e in enumerate(entries):
        pixels = run(["convert", f"{path}[{i}]", "-depth", "8", "rgba:-"])
        problem = first_difference(pixels.stdout, e.rgba, e.size) if pixels.returncode == 0 else pixels.stderr
        report.check(problem is None, f"{name}[{i}] {e.size}: pixels", problem)


# --- GdkPixbuf --------------------------------------------------------------
def pixbuf_rgba(pixbuf):
    """Straight RGBA rows of a pixbuf, without its row padding."""
    if not (pixbuf.get_has_alpha() and pixbuf.get_n_channels() == 4 and pixbuf.get_bits_per_sample() == 8):
        return None
    w, h, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    return b"".join(data[y * stride : y * stride + 4 * w] for y in range(h))


def load_pixbuf(data, kind):
    loader = GdkPixbuf.PixbufLoader.new_with_type(kind)
    try:
        loader.write(data)
        loader.close()
    except GLib.Error as error:
        return None, error.message
    return loader.get_pixbuf(), None


def cut_out(data, index):
    """Image `index` of an icon as a one-image icon: its directory entry, its data."""
    size, offset = image_data(data)[index]
    raw = data[6 + 16 * index : 6 + 16 * index + 12]  # the entry up to its offset
    return struct.pack("<HHH", 0, 1, 1) + raw + struct.pack("<I", 22) + data[offset : offset + size]


def check_gdkpixbuf(report, path, entries):
    name = f"GdkPixbuf {path.name}"
    data = path.read_bytes()
    largest = max(entries, key=lambda e: e.size)
    pixbuf, error = load_pixbuf(data, "ico")
    problem = error or first_difference(pixbuf_rgba(pixbuf) or b"", largest.rgba, largest.size)
    report.check(problem is None, f"{name}: whole file gives its largest image, {largest.size}", problem)
    for e in entries:
        pixbuf, error = load_pixbuf(cut_out(data, e.index), "ico")
        label = f"{name}[{e.index}] {e.size}"
        problem = error or first_difference(pixbuf_rgba(pixbuf) or b"", e.rgba, e.size)
        report.check(problem is None, f"{label}: pixels", problem)


# --- icoutils ---------------------------------------------------------------
def extracted_exact(report, label, png, e):
    """Whether `png`, a file icotool wrote, holds exactly the image of `e`."""
    with Image.open(png) as im:
        problem = first_difference(im.convert("RGBA").tobytes(), e.rgba, e.size)
    return report.check(problem is None, f"{label}: pixels", problem)


def check_icotool(report, path, entries, out):
    name = f"icotool {path.name}"
    records = image_data(path.read_bytes())
    # icotool numbers the images in the order of their data in the file.
    by_data = sorted(entries, key=lambda e: records[e.index][1])
    number = {e.index: k + 1 for k, e in enumerate(by_data)}
    depth = {e.index: 24 if e.kind == "dib24" else 32 for e in entries}
    result = run(["icotool", "-l", str(path)])
    listed = result.stdout.decode().splitlines()
    wanted = [f"--icon --index={number[e.index]} --width={e.size} --height={e.size} "
              f"--bit-depth={depth[e.index]} --palette-size=0" for e in by_data]
    report.check(result.returncode == 0 and listed == wanted, f"{name}: -l lists every image, size and depth",
                 f"{listed} != {wanted}")

    def file_of(e):
        return f"{path.stem}_{number[e.index]}_{e.size}x{e.size}x{depth[e.index]}.png"

    all_out = out / "all"
    all_out.mkdir(parents=True)
    result = run(["icotool", "-x", "-o", str(all_out), str(path)])
    report.check(result.returncode == 0, f"{name}: -x extracts", result.stderr.decode())
    for e in entries:
        png = all_out / file_of(e)
        label = f"{name}[{e.index}] {e.size}"
        if report.check(png.exists(), f"{label}: extracted as {png.name}",
                        str(sorted(p.name for p in all_out.iterdir()))):
            extracted_exact(report, label, png, e)

    # One image at a time, by its number and by its width: icotool steps over
    # the data of every image before it.
    for e in entries:
        for option, value in (("-i", number[e.index]), ("-w", e.size)):
            one = out / f"{option[1]}{value}"
            one.mkdir()
            result = run(["icotool", "-x", option, str(value), "-o", str(one), str(path)])
            label = f"{name} -x {option} {value}"
            got = sorted(p.name for p in one.iterdir())
            if report.check(result.returncode == 0 and got == [file_of(e)], f"{label}: extracts {file_of(e)} alone",
                            f"{got} {result.stderr.decode().strip()}"):
                extracted_exact(report, label, one / file_of(e), e)


# --- the layout -------------------------------------------------------------
def check_layout(report, path, entries):
    """The images' data right after the directory, back to back in its order."""
    records = image_data(path.read_bytes())
    offsets = [offset for _, offset in records]
    wanted, at = [], 6 + 16 * len(records)
    for size, _ in records:
        wanted.append(at)
        at += size
    report.check(offsets == wanted and at == path.stat().st_size and len(records) == len(entries),
                 f"layout {path.name}: the data in the directory's order", f"{offsets} != {wanted}")


# --- Wine -------------------------------------------------------------------
def windows_path(path):
    return "Z:" + str(path.resolve()).replace("/", "\\")


class Wine:
    """One Wine prefix for the whole run, with its server kept up between probes.

    Wine's output goes to files, never to pipes: the server and the services it
    starts would inherit a pipe and hold it open long after the program ends."""

    def __init__(self, log):
        self.wine = shutil.which("wine64") or shutil.which("wine") or "/usr/lib/wine/wine64"
        self.server = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
        self.folder = Path(tempfile.mkdtemp(prefix="vantrel-wine-"))
        self.log = log
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(WINEPREFIX=str(self.folder / "prefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")  # no Mono or Gecko installer

    def run(self, args, timeout):
        with open(self.log, "ab") as log, tempfile.TemporaryFile() as out:
            result = subprocess.run(args, env=self.env, stdout=out, stderr=log, timeout=timeout, check=False)
            out.seek(0)
            return result.returncode, out.read().decode(errors="replace")

    def start(self):
        if not (os.access(self.wine, os.X_OK) and os.access(self.server, os.X_OK)):
            return f"no Wine at {self.wine}"
        (self.folder / "prefix").mkdir()
        # A persistent server: each probe then starts in a fraction of a second.
        self.run([self.server, "-p"], timeout=60)
        status, _ = self.run([self.wine, "wineboot", "-i"], timeout=300)
        return None if status == 0 else f"wineboot failed, see {self.log}"

    def stop(self):
        if (self.folder / "prefix").exists():
            self.run([self.server, "-k"], timeout=60)
            self.run([self.server, "-w"], timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)

    def probe(self, exe, path, sizes, out_prefix):
        return self.run([self.wine, str(exe), windows_path(path), windows_path(out_prefix)] + [str(n) for n in sizes],
                        timeout=120)


def check_wine(report, wine, probe, path, entries, out):
    name = f"Wine {path.name}"
    out.mkdir()
    # Wine takes a DIB image's size from its directory entry's byte, where 0
    # stands for 256, as 0: from among others it never picks a 256x256 DIB
    # (asked for 256 it stretches the next largest), where Windows does. So
    # that image is checked cut out into an icon of its own, which Wine takes
    # whatever its size.
    alone = [e for e in entries if e.size == 256 and len(entries) > 1]
    sizes = sorted({e.size for e in entries if e not in alone})
    _, printed = wine.probe(probe, path, sizes, out / "drawn_")
    for e in alone:
        one = out / f"alone_{e.size}.ico"
        one.write_bytes(cut_out(path.read_bytes(), e.index))
        _, more = wine.probe(probe, one, [e.size], out / "drawn_")
        printed += "\n" + more
    loaded = dict(line.strip().split(" ", 1) for line in printed.splitlines() if " " in line)
    for e in entries:
        label = f"{name} {e.size}"
        if not report.check(loaded.get(str(e.size)) == f"{e.size} {e.size}",
                            f"{label}: LoadImageW gives a {e.size}x{e.size} colour bitmap",
                            f"{loaded.get(str(e.size))}, see {wine.log}"):
            continue
        for background, colour in ((255, "white"), (0, "black")):
            drawn = out / f"drawn_{e.size}_{colour}.bgra"
            got = drawn.read_bytes() if drawn.exists() else b""
            problem = bgrx_difference(got, blended(e.rgba, background), e.size, 1)
            report.check(problem is None, f"{label}: DrawIconEx over {colour}", problem)
        # The mask alone: white (set) where a cell is less than half covered.
        drawn = out / f"drawn_{e.size}_mask.bgra"
        got = drawn.read_bytes() if drawn.exists() else b""
        want = b"".join(b"\xff\xff\xff\0" if a < 128 else b"\0\0\0\0" for a in e.rgba[3::4])
        problem = bgrx_difference(got, want, e.size, 0)
        report.check(problem is None, f"{label}: DrawIconEx(DI_MASK), set where alpha < 128", problem)


def main():
    if len(sys.argv) != 5:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    fixtures, qt_dump, probe = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    work = Path(sys.argv[4]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    report = Report()

    result = run([fixtures, str(work)])
    if not report.check(result.returncode == 0, "fixtures written", result.stderr.decode()):
        return 1
    icons = read_manifest(work)

    for tool in ("identify", "convert", "icotool"):
        report.check(shutil.which(tool) is not None, f"{tool} is installed", "run scripts/deps.sh test")
    timings = []

    def each_icon(label, check):
        started = time.monotonic()
        for icon, entries in icons.items():
            check(work / icon, entries)
        timings.append(f"{label} {time.monotonic() - started:.1f} s")

    each_icon("layout", lambda path, entries: check_layout(report, path, entries))
    each_icon("Qt", lambda path, entries: check_qt(report, qt_dump, path, entries, work / f"qt_{path.stem}"))
    each_icon("Pillow", lambda path, entries: check_pillow(report, path, entries))
    each_icon("ImageMagick", lambda path, entries: check_imagemagick(report, path, entries))
    each_icon("GdkPixbuf", lambda path, entries: check_gdkpixbuf(report, path, entries))
    each_icon("icoutils", lambda path, entries: check_icotool(report, path, entries, work / f"icotool_{path.stem}"))

    wine = Wine(work / "wine.log")
    try:
        started = time.monotonic()
        problem = None if probe.is_file() else f"no {probe} (needs x86_64-w64-mingw32-g++)"
        problem = problem or wine.start()
        timings.append(f"Wine prefix {time.monotonic() - started:.1f} s")
        if report.check(problem is None, "Wine prefix made", problem):
            each_icon("Wine", lambda path, entries: check_wine(report, wine, probe, path, entries,
                                                               work / f"wine_{path.stem}"))
    finally:
        wine.stop()

    print("time: " + ", ".join(timings))
    print(f"{report.passed} passed, {report.failed} failed")
    return 0 if report.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
