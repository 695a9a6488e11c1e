#!/usr/bin/env bash
# Installs what is missing, builds Vantrel twice (plain, and with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every test in both builds, then the
# decode tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
jobs="$(nproc)"

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure -j"$jobs"

CXX=clang++ cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_FUZZ=ON -DVANTREL_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
ctest --test-dir build/asan --output-on-failure -j"$jobs"

# The decode, TIFF and WebP tests again under ThreadSanitizer: large pictures
# are summed on a second thread beside their reader, rows, tiles or a WebP
# frame's rows where libwebp wrote them (and a HEIC's or JPEG XL's where
# libheif and libjxl did). Only what those tests need is built.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TSAN=ON -DVANTREL_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target test_decode test_tiff test_svg_webp test_avif_heic_jxl
ctest --test-dir build/tsan --output-on-failure -R '^test_(decode|tiff|webp_threads|modern_threads)$'

# Install, package and desktop checks.
if [ -x tests/desktop/check.sh ]; then
  tests/desktop/check.sh build/test
fi
