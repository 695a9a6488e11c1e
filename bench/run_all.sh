#!/usr/bin/env bash
# Runs the decode, quality, AVIF/HEIC/JPEG XL, full-set, editor, start-up and command-line benchmarks one after another,
# each beside its floors, from a build made with benchmarks on:
#   bench/run_all.sh [BUILD_DIR]      (default build/test, as test.sh makes it)
# Needs what scripts/deps.sh test installs. Results go to standard output;
# docs/benchmarks.md ("All paths in one run") holds the last figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/test}"
cmake --build "$build" --target bench_decode bench_quality bench_avif_heic_jxl bench_fullset bench_editor bench_startup startup_reference bench_cli cli_reference vantrel \
  -j"$(nproc)" >/dev/null
cd "$build"
echo "== commit $(git -C "$OLDPWD" log --format=%h -1), $(date -u), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== bench_decode /tmp/vq-decode 5"
bench/bench_decode /tmp/vq-decode 5 2>/dev/null
echo "== bench_quality /tmp/vq"
QT_QPA_PLATFORM=offscreen bench/bench_quality /tmp/vq 2>/dev/null | grep '^|'
echo "== bench_avif_heic_jxl /tmp/vq-modern 7"
QT_QPA_PLATFORM=offscreen bench/bench_avif_heic_jxl /tmp/vq-modern 7 2>/dev/null
echo "== bench_fullset 3"
QT_QPA_PLATFORM=offscreen bench/bench_fullset 3 2>/dev/null | grep '^|'
echo "== bench_editor"
QT_QPA_PLATFORM=offscreen bench/bench_editor 2>/dev/null
echo "== bench_startup 30"
xvfb-run -a bench/bench_startup 30 shell/vantrel bench/startup_reference 2>/dev/null
echo "== bench_cli small, then 20 photos (ImageMagick over 5)"
bench/bench_cli small shell/vantrel bench/cli_reference 30 /dev/shm 2>/dev/null
bench/bench_cli photos /tmp/vcli-photos 20 24 5 2>/dev/null
echo "== done $(date -u), load $(cut -d' ' -f1-3 /proc/loadavg)"
