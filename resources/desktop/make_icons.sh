#!/usr/bin/env bash
# Renders the application icon's PNG sizes from the SVG (needs rsvg-convert from
# librsvg2-bin, and ImageMagick). The 16 and 32 are the pictures of the program's
# own icon templates, drawn cell by cell, which stay crisper than a scaled drawing.
set -euo pipefail
cd "$(dirname "$0")"
svg=io.github.vantrel.Vantrel.svg
mkdir -p icons
convert ../template16.ico -strip PNG32:icons/16.png
convert ../template32.ico -strip PNG32:icons/32.png
for size in 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "icons/$size.png"
done
