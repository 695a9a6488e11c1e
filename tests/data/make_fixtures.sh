#!/usr/bin/env bash
# Makes the committed picture fixtures of tests/data/valid/ with public tools
# (ImageMagick 6, libjpeg-turbo's cjpeg). Every colour fixture is 32 x 24 in
# four 16 x 12 quadrants, so that a test can check orientation and channel
# order: top left red, top right green, bottom left blue, bottom right white
# (transparent in the fixtures with alpha). Grey fixtures use grey levels
# 0x20, 0x60, 0xA0, 0xE0 in the same order; two-colour fixtures are black in
# the top-left quadrant and white elsewhere. The BMP, ICO and PCX variants
# ImageMagick cannot write (RLE4, top-down, 555/565, program icons, 1-bit
# and planar PCX) are made by tests/test_decode.cpp itself.
set -euo pipefail
cd "$(dirname "$0")/valid"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

convert -size 16x12 xc:red xc:lime +append \( -size 16x12 xc:blue xc:white +append \) -append "$tmp/colour.png"
convert -size 16x12 xc:red xc:lime +append \( -size 16x12 xc:blue xc:none +append \) -append "$tmp/alpha.png"
convert -size 16x12 xc:'#202020' xc:'#606060' +append \( -size 16x12 xc:'#A0A0A0' xc:'#E0E0E0' +append \) -append \
  -colorspace Gray "$tmp/grey.png"
convert -size 16x12 xc:black xc:white +append \( -size 16x12 xc:white xc:white +append \) -append "$tmp/mono.png"
# The picture turned so that EXIF orientation 6 (rotate 90 clockwise to view) shows it upright.
convert "$tmp/colour.png" -rotate -90 "$tmp/colour_ccw.png"
convert -size 16x12 xc:yellow xc:yellow +append \( -size 16x12 xc:yellow xc:yellow +append \) -append "$tmp/yellow.png"

# PNG
convert "$tmp/colour.png" -strip PNG8:png_palette.png
convert "$tmp/grey.png" -strip -depth 8 PNG8:png_grey_palette.png
convert "$tmp/grey.png" -strip -define png:color-type=0 -depth 8 png_grey.png
convert "$tmp/colour.png" -strip -depth 16 PNG48:png_rgb16.png
convert "$tmp/alpha.png" -strip -depth 16 PNG64:png_rgba16.png
convert "$tmp/alpha.png" -strip PNG32:png_rgba.png
convert "$tmp/colour.png" -strip -interlace PNG PNG24:png_interlaced.png
convert "$tmp/colour.png" -strip PNG24:png_rgb.png
cp png_rgb.png png_named.bmp   # a PNG saved under a .bmp name

# JPEG
convert "$tmp/colour.png" -strip -quality 95 -sampling-factor 1x1 PPM:- | cjpeg -quality 95 -sample 1x1 -baseline >jpeg_baseline.jpg
convert "$tmp/colour.png" -strip PPM:- | cjpeg -quality 95 -progressive >jpeg_progressive.jpg
convert "$tmp/grey.png" -strip PGM:- | cjpeg -quality 95 -grayscale >jpeg_grey.jpg
# CMYK pixels, which libjpeg stores as YCCK (Adobe transform 2).
convert "$tmp/colour.png" -strip -quality 95 -colorspace CMYK jpeg_ycck.jpg
convert "$tmp/colour_ccw.png" -strip PPM:- | cjpeg -quality 95 -sample 1x1 >"$tmp/ccw.jpg"
# Insert an APP1 EXIF segment with Orientation 6 right after SOI.
python3 - "$tmp/ccw.jpg" jpeg_exif6.jpg <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
tiff = b'II*\x00' + struct.pack('<I', 8) + struct.pack('<H', 1) + struct.pack('<HHIHH', 0x0112, 3, 1, 6, 0) + struct.pack('<I', 0)
app1 = b'Exif\x00\x00' + tiff
open(sys.argv[2], 'wb').write(data[:2] + b'\xff\xe1' + struct.pack('>H', len(app1) + 2) + app1 + data[2:])
PY

# GIF
convert "$tmp/colour.png" gif_static.gif
convert "$tmp/alpha.png" gif_transparent.gif
convert -delay 10 "$tmp/colour.png" "$tmp/yellow.png" -loop 0 gif_animated.gif

# TIFF
convert "$tmp/colour.png" -strip -type TrueColor -compress LZW tiff_lzw.tif
convert "$tmp/colour.png" -strip -type TrueColor -compress Zip tiff_deflate.tif
convert "$tmp/colour.png" -strip -type TrueColor -compress RLE tiff_packbits.tif
convert "$tmp/colour.png" -strip -type TrueColor -depth 16 -compress LZW tiff_rgb16.tif
convert "$tmp/colour.png" -strip -colorspace CMYK tiff_cmyk.tif
convert "$tmp/alpha.png" -strip -compress LZW tiff_alpha.tif
convert "$tmp/colour.png" "$tmp/yellow.png" -strip -type TrueColor tiff_two_pages.tif

# BMP that ImageMagick writes
convert "$tmp/mono.png" -strip -type Bilevel BMP3:bmp_1bit.bmp
convert "$tmp/colour.png" -strip -type Palette -colors 4 BMP3:bmp_4bit.bmp
convert "$tmp/colour.png" -strip +dither -remap netscape: -compress None BMP3:bmp_8bit.bmp
convert "$tmp/colour.png" -strip -type Palette -compress RLE BMP3:bmp_rle8.bmp
convert "$tmp/colour.png" -strip -type TrueColor BMP3:bmp_24bit.bmp
convert "$tmp/alpha.png" -strip -type TrueColorAlpha BMP:bmp_32bit_alpha.bmp

# PCX
convert "$tmp/colour.png" -strip -type Palette pcx_8bit.pcx
convert "$tmp/colour.png" -strip -type TrueColor pcx_24bit.pcx

# ICO and CUR
convert "$tmp/alpha.png" -strip ico_32bit.ico
convert "$tmp/alpha.png" -strip cur_32bit.cur
