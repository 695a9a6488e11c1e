#!/usr/bin/env bash
# Install, package and desktop checks, run by test.sh after the unit tests:
#   tests/desktop/check.sh BUILD_DIR
# BUILD_DIR is a configured and fully built build folder. The checks validate the
# menu entry and the AppStream file, install into a temporary prefix, build the
# .deb with cpack, install it with apt-get (needs root or sudo) and start the
# installed program under Xvfb until its main window shows.
set -uo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR (a configured build folder)" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
app_id=io.github.vantrel.Vantrel
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
desktop_icons="$(cd "$(dirname "$0")/../../resources/desktop/icons" && pwd)"

passed=0
failed=0
check() {  # check NAME COMMAND...: runs COMMAND, its output kept for a failure
  local name="$1"
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok   - $name"
    passed=$((passed + 1))
  else
    echo "FAIL - $name"
    sed 's/^/       /' "$work/out"
    failed=$((failed + 1))
  fi
}

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

install_into_prefix() {
  cmake --install "$build" --prefix "$prefix" >/dev/null || return 1
  (cd "$prefix" && find . -type f | sort | sed 's/^\.\//  /') >"$work/listing"
  local expected=(bin/vantrel
                  libexec/vantrel/vantrel-app
                  libexec/vantrel/vantrel-cli
                  libexec/vantrel/vantrel-decode
                  share/applications/$app_id.desktop
                  share/metainfo/$app_id.metainfo.xml
                  share/icons/hicolor/scalable/apps/$app_id.svg)
  for size in 16 32 48 64 128 256; do
    expected+=("share/icons/hicolor/${size}x${size}/apps/$app_id.png")
  done
  local missing=0
  for f in "${expected[@]}"; do
    [ -f "$prefix/$f" ] || { echo "missing: $f"; missing=1; }
  done
  for size in 16 32 48 64 128 256; do
    local geometry
    geometry="$(identify -format '%wx%h' "$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png")"
    [ "$geometry" = "${size}x${size}" ] || { echo "${size}x${size} icon is $geometry"; missing=1; }
  done
  [ -x "$prefix/bin/vantrel" ] || { echo "bin/vantrel is not executable"; missing=1; }
  # The installed program finds its decoding process where it was installed.
  "$prefix/bin/vantrel" -f -o "$work/installed.ico" "$desktop_icons/32.png" ||
    { echo "the installed program did not convert a picture"; missing=1; }
  return $missing
}

validate_desktop_entry() {
  local entry="$prefix/share/applications/$app_id.desktop"
  desktop-file-validate "$entry" || return 1
  # The program opens the local files it is given, so a file manager offers it
  # under "Open with" for every picture type it reads.
  grep -qx 'Exec=vantrel %F' "$entry" || { echo "Exec does not pass the files (%F)"; return 1; }
  for type in image/bmp image/jpeg image/gif image/tiff image/vnd.zbrush.pcx image/vnd.microsoft.icon \
              image/x-win-bitmap image/png image/webp image/avif image/heic image/heif image/jxl \
              image/svg+xml; do
    sed -n 's/^MimeType=/;/p' "$entry" | grep -qF ";$type;" || { echo "MimeType lacks $type"; return 1; }
  done
}

validate_metainfo() {
  appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" || return 1
  # The tree as a whole: the metainfo's launchable finds the menu entry and its icon.
  appstreamcli validate-tree --no-net "$prefix"
}

build_deb() {
  mkdir -p "$work/pkg"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" || return 1
  deb="$(ls "$work"/pkg/vantrel_*.deb)" || return 1
  dpkg-deb --info "$deb"
  local depends
  depends="$(dpkg-deb --field "$deb" Depends)"
  # From dpkg-shlibdeps, and what Qt and the readers load at run time that no
  # linker sees (librsvg, libavif, libheif and libjxl are loaded by the SVG,
  # AVIF, HEIC and JPEG XL readers when a picture of theirs is first read).
  for dep in libqt6widgets6 qt6-image-formats-plugins qt6-qpa-plugins qt6-translations-l10n fonts-wqy-microhei \
             librsvg2-2 libavif15 libheif1 libjxl0.7; do
    grep -q "$dep" <<<"$depends" || { echo "Depends lacks $dep"; return 1; }
  done
  dpkg-deb --contents "$deb" >"$work/contents" || return 1
  grep -q "/usr/bin/vantrel$" "$work/contents" && grep -q "/usr/libexec/vantrel/vantrel-decode$" "$work/contents" &&
    grep -q "/usr/libexec/vantrel/vantrel-app$" "$work/contents" &&
    grep -q "/usr/libexec/vantrel/vantrel-cli$" "$work/contents"
}

install_deb() {
  [ -n "${deb:-}" ] || { echo "no .deb was built"; return 1; }
  # --reinstall: the same version may already be installed from an earlier run.
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --reinstall "$deb" || return 1
  dpkg-query -W -f='${Status} ${Version}\n' vantrel
  [ -x /usr/bin/vantrel ]
}

# Starts the installed program on the Xvfb display xvfb-run gives and waits for
# its main window (title Vantrel, class vantrel/Vantrel) to be mapped with the
# application icon set; then ends the program.
installed_program_starts() {
  xvfb-run -a -s "-screen 0 800x600x24" bash -c '
    env -u QT_QPA_PLATFORM /usr/bin/vantrel &
    pid=$!
    window=""
    for _ in $(seq 1 100); do
      window="$(xwininfo -root -tree | grep "\"Vantrel\": (\"vantrel\" \"Vantrel\")" | awk "{print \$1}" | head -1)"
      if [ -n "$window" ] && xwininfo -id "$window" | grep -q "Map State: IsViewable"; then break; fi
      window=""
      sleep 0.1
    done
    status=0
    if [ -z "$window" ]; then
      echo "no main window appeared within 10 seconds"; status=1
    else
      xwininfo -id "$window" | grep -E "Window id|Width|Height|Map State"
      xprop -id "$window" _NET_WM_ICON | head -1 | grep -q "Icon (" || { echo "the window has no icon"; status=1; }
    fi
    kill -0 "$pid" 2>/dev/null || { echo "the program ended by itself"; status=1; }
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    exit $status'
}

check "install into a temporary prefix" install_into_prefix
[ -f "$work/listing" ] && { echo "       installed files:"; sed 's/^/     /' "$work/listing"; }
check "desktop-file-validate" validate_desktop_entry
check "appstreamcli validate --no-net" validate_metainfo
deb=""
check "cpack builds the .deb with its run-time dependencies" build_deb
check "apt-get install of the .deb" install_deb
check "the installed program shows its main window under Xvfb" installed_program_starts

echo "desktop: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
