#!/usr/bin/env bash
# CAPTURE beside its peers, in one run on the same pixels:
#  - an A4 page at 300 dpi, 8-bit RGB (2480 x 3508), from the virtual scanner serving a page it
#    rendered once, in memory mode at compression levels 0 and 2, beside `tiffcp -c none` and
#    `tiffcp -c zip:2` copying the same page (the first capture's file); native mode beside it;
#  - SANE's test backend at 300 dpi colour through the SANE bridge, beside
#    `scanimage --format=tiff` on the same device.
# Wall seconds (best of three), the ratio, and CAPTURE's peak RSS above idle (the sink holds a
# strip, never the page). CAPTURE puts a complete file in place only after syncing it (so a crash
# never leaves a half-written target); the peers do not sync, so each is also timed followed by
# `sync FILE`, and the second ratio compares like with like. Usage: capture-vs-peers.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
host="$build/bin/kexhost"
library="$build/lib/libkexsys.so"
[ -x "$host" ] && [ -e "$library" ] || { echo "capture-vs-peers: build first"; exit 1; }
command -v tiffcp >/dev/null || { echo "capture-vs-peers: tiffcp not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-capture.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/../imagefiles/common.sh"
mkdir -p "$work/config" "$work/tmp" "$work/color"
export KEX_CONFIG_DIR="$work/config" KEX_COLOR_DIR="$work/color" KEX_HEADLESS=1

run_capture() { # level mode output → "seconds idle peak"
  BENCH_LEVEL=$1 BENCH_MODE=$2 BENCH_OUT=$3 TMPDIR="$work/tmp" \
    "$host" --library "$library" "$here/capture.lua" 2>/dev/null | awk '/^RESULT/ { print $2, $3, $4 }'
}
# tiffcp's best of three, wall seconds; and with the file synced after it.
tiffcp_time() {
  read -r t _ < <(best3 tiffcp -c "$1" "$2" "$3")
  echo "$t"
}
tiffcp_sync_time() {
  read -r t _ < <(best3 sh -c 'tiffcp -c "$1" "$2" "$3" && sync "$3"' sh "$1" "$2" "$3")
  echo "$t"
}

printf '[A4]\nProductName=KEX A4 Scanner\nBase=KEX Virtual Scanner\nWidth=2480\nHeight=3508\nRenderOnce=1\n' \
  >"$work/config/twain-sources.ini"
echo "virtual scanner: 2480 x 3508 8-bit RGB, memory mode"
printf '%-16s %9s %9s %7s %10s %7s %10s\n' case capture peer ratio peer+sync ratio rss_above
for level in 0 2; do
  read -r ct idle peak < <(run_capture "$level" 2 "$work/cap$level.tif")
  codec=none
  [ "$level" = 2 ] && codec=zip:2
  pt=$(tiffcp_time "$codec" "$work/cap0.tif.first.tif" "$work/peer$level.tif")
  ps=$(tiffcp_sync_time "$codec" "$work/cap0.tif.first.tif" "$work/peer$level.tif")
  above=$(awk -v p="$peak" -v i="$idle" 'BEGIN { printf "%.1f", p - i }')
  printf '%-16s %9s %9s %7s %10s %7s %9sM\n' "level $level" "$ct" "$pt" "$(ratio "$ct" "$pt")" "$ps" \
    "$(ratio "$ct" "$ps")" "$above"
done
read -r ct idle peak < <(run_capture 0 0 "$work/native.tif")
above=$(awk -v p="$peak" -v i="$idle" 'BEGIN { printf "%.1f", p - i }')
printf '%-16s %9s %9s %7s %10s %7s %9sM\n' "native level 0" "$ct" "-" "-" "-" "-" "$above"

# SANE's test backend with a private configuration: nothing in /etc is read.
if command -v scanimage >/dev/null; then
  sane="$work/sane"
  mkdir -p "$sane"
  echo test >"$sane/dll.conf"
  # The largest area the test device has, 200 x 200 mm (2362 x 2362 pixels at 300 dpi).
  printf 'number_of_devices 1\nmode Color\ndepth 8\nresolution 300\ntest-picture "Color pattern"\nbr_x 200.0\nbr_y 200.0\n' \
    >"$sane/test.conf"
  export SANE_CONFIG_DIR="$sane"
  printf '[DSM]\nBuiltins=0\nSane=1\n' >"$work/config/twain-sources.ini"
  read -r ct idle peak < <(run_capture 0 2 "$work/sane.tif")
  read -r st _ < <(best3 scanimage -d test:0 --mode Color --depth 8 --resolution 300 -x 200 -y 200 \
    --test-picture "Color pattern" --format=tiff -o "$work/scanimage.tif")
  read -r ss _ < <(best3 sh -c 'scanimage -d test:0 --mode Color --depth 8 --resolution 300 -x 200 -y 200 \
    --test-picture "Color pattern" --format=tiff -o "$1" && sync "$1"' sh "$work/scanimage.tif")
  echo "SANE test backend: 300 dpi colour, 200 x 200 mm"
  printf '%-16s %9s %9s %7s %10s %7s\n' "sane capture" "$ct" "$st" "$(ratio "$ct" "$st")" "$ss" "$(ratio "$ct" "$ss")"
else
  echo "capture-vs-peers: scanimage (sane-utils) not installed; the SANE comparison is left out"
fi
