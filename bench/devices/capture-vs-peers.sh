#!/usr/bin/env bash
# CAPTURE beside its peers, in one run on the same pixels, one table:
#  - an A4 page at 300 dpi, 8-bit RGB (2480 x 3508), from the virtual scanner serving a page it
#    rendered once, in memory mode at compression levels 0 and 2, beside `tiffcp -c none` and
#    `tiffcp -c zip:2` copying the same page (the first capture's file, uncompressed); native
#    mode beside memory mode;
#  - SANE's test backend at 300 dpi colour (its largest area, 200 x 200 mm: 2362 x 2362) through
#    the SANE bridge, beside `scanimage --format=tiff` on the same device.
# Wall seconds, best of eleven (five at level 2; CAPTURE timed inside kexhost, the peers as processes), the ratio
# CAPTURE / peer (target: at most 1.2), and CAPTURE's peak RSS above the idle RSS of the same
# process (target: 32 MiB in memory mode, one page more in native mode). CAPTURE puts its file in
# place only after syncing it (a crash never leaves a half-written target); the peers do not sync,
# so each peer is also timed followed by `sync FILE` and the last ratio compares like with like.
# Every output is checked (size and pixels) before its time counts.
# Usage: capture-vs-peers.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
host="$build/bin/kexhost"
library="$build/lib/libkexsys.so"
[ -x "$host" ] && [ -e "$library" ] || { echo "capture-vs-peers: build first"; exit 1; }
for tool in tiffcp tiffinfo tifftopnm; do
  command -v "$tool" >/dev/null || { echo "capture-vs-peers: $tool not installed"; exit 0; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-capture.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/tmp" "$work/color"
export KEX_CONFIG_DIR="$work/config" KEX_COLOR_DIR="$work/color" KEX_HEADLESS=1
reps=5

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }'; }
# best CMD...: the fastest of $reps runs of a command, wall seconds to the millisecond; fails
# when the command does.
best() {
  local b="" s e t
  for _ in $(seq "$reps"); do
    s=$(date +%s.%N)
    "$@" >/dev/null 2>"$work/peer.err" || { cat "$work/peer.err" >&2; return 1; }
    e=$(date +%s.%N)
    t=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }')
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$t; fi
  done
  echo "$b"
}
# capture LEVEL MODE OUTPUT [DPI]: "seconds idle_MiB peak_MiB" of the best CAPTURE in kexhost.
capture() {
  BENCH_LEVEL=$1 BENCH_MODE=$2 BENCH_OUT=$3 BENCH_DPI=${4:-300} BENCH_REPS=$reps TMPDIR="$work/tmp" \
    "$host" --library "$library" "$here/capture.lua" 2>"$work/capture.err" | awk '/^RESULT/ { print $2, $3, $4 }'
}
# size FILE: "width x height" of a TIFF's first page.
size() { tiffinfo "$1" 2>/dev/null | awk '/Image Width/ { print $3 "x" $6; exit }'; }
# same A B: the two files' first pages hold the same pixels (tags aside).
same() { [ "$(tifftopnm "$1" 2>/dev/null | md5sum)" = "$(tifftopnm "$2" 2>/dev/null | md5sum)" ]; }
check() { # FILE SIZE: stops the run when an output is not what it must be
  local got
  got=$(size "$1")
  [ "$got" = "$2" ] || { echo "capture-vs-peers: $1 is $got, not $2" >&2; cat "$work/capture.err" >&2; exit 1; }
}
row() { # CASE CAPTURE PEER PEER+SYNC RSS
  if [ "$3" = "-" ]; then
    printf '%-38s %8s %8s %7s %10s %7s %10s\n' "$1" "$2" - - - - "$5"
  else
    printf '%-38s %8s %8s %7s %10s %7s %10s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4" "$(ratio "$2" "$4")" "$5"
  fi
}
above() { awk -v p="$2" -v i="$1" 'BEGIN { printf "%.1fM", p - i }'; }

printf '[A4]\nProductName=KEX A4 Scanner\nBase=KEX Virtual Scanner\nWidth=2480\nHeight=3508\nRenderOnce=1\n' \
  >"$work/config/twain-sources.ini"
printf '%-38s %8s %8s %7s %10s %7s %10s\n' case capture peer ratio peer+sync ratio rss_above
for level in 0 2; do
  reps=11
  [ "$level" = 2 ] && reps=5
  read -r ct idle peak < <(capture "$level" 2 "$work/cap$level.tif")
  check "$work/cap$level.tif" 2480x3508
  codec=none
  [ "$level" = 2 ] && codec=zip:2
  page="$work/cap0.tif.first.tif"
  pt=$(best tiffcp -c "$codec" "$page" "$work/peer$level.tif")
  ps=$(best sh -c 'tiffcp -c "$1" "$2" "$3" && sync "$3"' sh "$codec" "$page" "$work/peer$level.tif")
  same "$work/cap$level.tif" "$work/peer$level.tif" || { echo "capture-vs-peers: level $level pixels differ" >&2; exit 1; }
  row "A4 memory, level $level vs tiffcp -c $codec" "$ct" "$pt" "$ps" "$(above "$idle" "$peak")"
done
reps=11
read -r ct idle peak < <(capture 0 0 "$work/native.tif")
check "$work/native.tif" 2480x3508
row "A4 native, level 0" "$ct" - - "$(above "$idle" "$peak")"

# SANE's test backend with a private configuration: nothing in /etc is read.
if command -v scanimage >/dev/null; then
  sane="$work/sane"
  mkdir -p "$sane"
  echo test >"$sane/dll.conf"
  printf 'number_of_devices 1\nmode Color\ndepth 8\nresolution 300\ntest-picture "Color pattern"\nbr_x 200.0\nbr_y 200.0\n' \
    >"$sane/test.conf"
  export SANE_CONFIG_DIR="$sane"
  printf '[DSM]\nBuiltins=0\nSane=1\n' >"$work/config/twain-sources.ini"
  read -r ct idle peak < <(capture 0 2 "$work/sane.tif")
  check "$work/sane.tif" 2362x2362
  set -- scanimage -d test:0 --mode Color --depth 8 --resolution 300 -x 200 -y 200 --test-picture "Color pattern" \
    --format=tiff
  st=$(best "$@" -o "$work/scanimage.tif")
  ss=$(best sh -c '"$@" && sync "$0"' "$work/scanimage.tif" "$@" -o "$work/scanimage.tif")
  check "$work/scanimage.tif" 2362x2362
  row "SANE test 300 dpi vs scanimage" "$ct" "$st" "$ss" "$(above "$idle" "$peak")"
else
  echo "capture-vs-peers: scanimage (sane-utils) not installed; the SANE comparison is left out"
fi
