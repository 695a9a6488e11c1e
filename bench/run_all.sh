#!/usr/bin/env bash
# Runs the decode, whole-process, quality, AVIF/HEIC/JPEG XL, full-set, editor,
# start-up and command-line benchmarks one after another, each beside its
# floors, from a build made with benchmarks on:
#   bench/run_all.sh [BUILD_DIR]      (default build/test, as test.sh makes it)
# Needs what scripts/deps.sh test installs. Results go to standard output;
# docs/benchmarks.md ("All paths in one run") holds the last figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/test}"
# -j8: the machine is shared; a build on every core slows the others' work.
cmake --build "$build" -j8 >/dev/null --target vantrel bench_decode bench_quality bench_avif_heic_jxl \
  bench_fullset bench_editor bench_startup startup_reference bench_cli cli_reference png_reference png_rows qt_read
src="$PWD"
cd "$build"
icon="/dev/shm/run_all_$$.ico"  # the whole-process runs' icon, in memory, this run's own
trap 'rm -f "$icon"' EXIT

# The whole command line against the plain decoder of its picture, both as
# whole processes in alternating pairs (bench/process_pairs.sh), on the
# pictures bench_decode has just made.
whole_process() {  # PICTURE FLOOR
  echo "$1 against $2: $("$src/bench/process_pairs.sh" 11 "shell/vantrel -f -o $icon /tmp/vq-decode/$1" "$2 /tmp/vq-decode/$1")"
}
section() {  # a heading with the time and the machine's load (it is shared): noise shows where it was
  echo "== $* [$(date -u +%T), load $(cut -d' ' -f1-3 /proc/loadavg)]"
}
section "commit $(git -C "$src" log --format=%h -1)"
section "bench_decode /tmp/vq-decode 5"
bench/bench_decode /tmp/vq-decode 5 2>/dev/null
section "whole process: vantrel -f -o $icon PICTURE against the floor, 11 pairs"
whole_process photo_108mp.jpg "djpeg -outfile /dev/null"
whole_process logo_108mp.jpg "djpeg -outfile /dev/null"
whole_process rgba_24mp.png bench/png_rows
whole_process photo_24mp.bmp bench/qt_read
whole_process logo_24mp.bmp bench/qt_read
whole_process photo_24mp.gif bench/qt_read
section "bench_quality /tmp/vq"
QT_QPA_PLATFORM=offscreen bench/bench_quality /tmp/vq 2>/dev/null | grep '^|'
section "bench_avif_heic_jxl /tmp/vq-modern 7"
QT_QPA_PLATFORM=offscreen bench/bench_avif_heic_jxl /tmp/vq-modern 7 2>/dev/null
section "bench_fullset 3"
QT_QPA_PLATFORM=offscreen bench/bench_fullset 3 2>/dev/null | grep '^|'
section "bench_editor"
QT_QPA_PLATFORM=offscreen bench/bench_editor 2>/dev/null
section "bench_startup 30"
xvfb-run -a bench/bench_startup 30 shell/vantrel bench/startup_reference 2>/dev/null
section "bench_cli small, then 20 photos (ImageMagick over 5)"
bench/bench_cli small shell/vantrel bench/cli_reference 30 /dev/shm 2>/dev/null
bench/bench_cli photos /tmp/vcli-photos 20 24 5 2>/dev/null
section "bench_cli whole (48x48 PNG against png_reference, 300 pairs), then batch (500 PNGs, disk against /dev/shm, 5 pairs)"
bench/bench_cli whole shell/vantrel bench/png_reference 300 /dev/shm 2>/dev/null
bench/bench_cli batch shell/vantrel /tmp /dev/shm 500 5 2>/dev/null
section "done"
