#!/usr/bin/env bash
# Makes the screenshots of the README and the AppStream metainfo under Xvfb:
#   scripts/screenshots.sh [BUILD_DIR]       (default build/test, as test.sh makes it)
# Writes docs/screenshots/main-window.png and docs/screenshots/editor.png by
# driving the real windows through a conversion and an edit
# (tests/desktop/screenshots.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/test}"
scripts/deps.sh test
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target vantrel_screenshots -j"$(nproc)"
mkdir -p docs/screenshots
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/tests/desktop/vantrel_screenshots" docs/screenshots
