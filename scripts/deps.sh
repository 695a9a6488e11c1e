#!/usr/bin/env bash
# Installs the Debian 12 packages Vantrel needs that are missing.
#   scripts/deps.sh run    what building and running the program needs
#   scripts/deps.sh test   that, plus what the test suite, fuzzing and benchmarks need
set -euo pipefail
mode="${1:-run}"

run_pkgs=(build-essential cmake qt6-base-dev qt6-image-formats-plugins qt6-translations-l10n
          qt6-qpa-plugins libgl-dev libpng-dev libjpeg-dev libtiff-dev libgif-dev librsvg2-dev libwebp-dev libseccomp-dev
          libavif-dev libheif-dev libjxl-dev fonts-wqy-microhei)
test_pkgs=(xvfb xauth x11-apps imagemagick clang libclang-rt-14-dev libjpeg-turbo-progs
           desktop-file-utils appstream dpkg-dev file x11-utils webp
           libavif-bin libheif-examples libjxl-tools)
# avifenc/avifdec, heif-enc/heif-convert and cjxl/djxl make the AVIF, HEIC and
# JPEG XL tests' pictures and decode them for comparison.
# The other icon decoders the written icons are checked against (tests/readers/):
# Pillow, GdkPixbuf, icoutils, and Windows' own loader under Wine with a probe
# built by the MinGW-w64 cross compiler.
test_pkgs+=(python3 python3-pil python3-gi gir1.2-gdkpixbuf-2.0 icoutils wine64 g++-mingw-w64-x86-64)

pkgs=("${run_pkgs[@]}")
[ "$mode" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
