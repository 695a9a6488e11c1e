#!/usr/bin/env bash
# Rebuilds the seed corpora: fuzz/corpus/pcx, fuzz/corpus/ico, fuzz/corpus/png and
# fuzz/corpus/rows from make_corpus.py (plus ImageMagick's PCX, ICO, CUR, PNG, BMP,
# GIF and TIFF fixtures and the program's own icon templates), and fuzz/corpus/decode
# from all of them, every fixture of tests/data/valid/ and the WebP, AVIF, HEIC, JPEG XL and SVG seeds of
# seeds/decode/.
set -euo pipefail
cd "$(dirname "$0")"
rm -rf corpus/pcx corpus/ico corpus/png corpus/rows corpus/decode
mkdir -p corpus/pcx corpus/ico corpus/png corpus/rows corpus/decode
python3 make_corpus.py
cp ../tests/data/valid/pcx_* corpus/pcx/
for f in ../tests/data/valid/ico_* ../tests/data/valid/cur_*; do cp "$f" "corpus/ico/im_$(basename "$f")"; done
cp ../resources/template*.ico corpus/ico/
cp ../tests/data/valid/png_* corpus/png/
for f in ../tests/data/valid/bmp_* ../tests/data/valid/gif_* ../tests/data/valid/tiff_* corpus/pcx/*; do
  cp "$f" "corpus/rows/im_$(basename "$f")"
done
cp ../tests/data/valid/* corpus/decode/
cp seeds/decode/* corpus/decode/  # WebP, AVIF, HEIC, JPEG XL and SVG seeds, the crafted ones among them
for f in corpus/pcx/* corpus/ico/* corpus/png/reduced_* corpus/rows/reduced_*; do cp "$f" "corpus/decode/seed_$(basename "$f")"; done
