#!/usr/bin/env bash
# The viewport beside vips, one thread, best of three (wall seconds and peak resident set), all in
# one run:
#  1. for JPEG-tiled pyramids of side 20000 and SIDE (40000): open and paint the first frame of a
#     1000 x 1000 viewport (headless kexhost, direct mode, the view from the nearest level)
#     against `vips thumbnail` of the same file to 1000, and the memory of the two sides;
#  2. on the SIDE pyramid: open and show the 1000 x 1000 area mid-image at natural size against
#     `vips crop` of that area (and the two pictures compared, within 1 level);
#  3. on the SIDE pyramid: a 50-pixel pan step of that view against a whole render of it
#     (viewing_bench, in-process, the tiles cached);
#  4. under a private Xvfb: a scripted pan of a 1280 x 800 viewport on the SIDE pyramid, X motion
#     events in, frames put on screen out (kexviewpan): frames per second, the slowest frame;
#  5. copy mode: a 10000 x 10000 JPEG with an sRGB profile, converted to the monitor profile (not
#     calibrated: the built-in sRGB) and painted, against `vips icc_transform` of it to sRGB.
# Usage: viewport-vs-vips.sh BUILD_DIR [SIDE]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
side=${2:-40000}
here=$(cd "$(dirname "$0")" && pwd)
host="$build/bin/kexhost" library="$build/lib/libkexsys.so" pan="$build/bin/kexviewpan"
bench="$build/bin/bench/viewing_bench"
for f in "$host" "$pan" "$bench"; do
  [ -x "$f" ] || { echo "viewport-vs-vips: $f not built"; exit 1; }
done
command -v vips > /dev/null || { echo "viewport-vs-vips: vips not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-viewport-bench.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2> /dev/null; wait "$xvfb_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/config"
export KEX_HEADLESS=1 KEX_CONFIG_DIR=$work/config KEX_THREADS=1 VIPS_CONCURRENCY=1

# measure CMD...: "<wall seconds, 3 decimals> <peak RSS MiB>" of one run.
measure() {
  local t0 t1 rss
  t0=$(date +%s%N)
  rss=$( { /usr/bin/time -f "RSS %M" "$@" > /dev/null 2> "$work/err.txt"; } 2>&1; grep '^RSS' "$work/err.txt" | tail -1)
  t1=$(date +%s%N)
  [ -n "$rss" ] || { echo "nan nan"; return; }
  awk -v t="$((t1 - t0))" -v m="${rss#RSS }" 'BEGIN { printf "%.3f %.1f\n", t / 1e9, m / 1024 }'
}
# best3 CMD...: the fastest of three runs (the peak RSS of that run).
best3() {
  local best="" line
  for _ in 1 2 3; do
    line=$(measure "$@")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }'; }
row() { printf '%-34s %9s %9s\n' "$@"; }
# The viewport's scene through headless kexhost (a command, not a function: /usr/bin/time runs it).
view=("$host" --library "$library" "$here/viewport_view.lua")

pyramid() { # SIDE OUT
  vips zone "$work/z.v" "$1" "$1" --uchar
  vips colourspace "$work/z.v" "$2[tile,tile-width=256,tile-height=256,pyramid,compression=jpeg,Q=85]" srgb
  rm -f "$work/z.v"
}

# 1. Open and first frame, two sides.
declare -A first_mem
for s in 20000 "$side"; do
  pyramid "$s" "$work/big.tif"
  echo "== pyramid ${s} x ${s}, $(du -h "$work/big.tif" | cut -f1), JPEG tiles of 256"
  read -r kt km < <(best3 "${view[@]}" "$work/big.tif" first "$s" "$s")
  read -r vt vm < <(best3 vips thumbnail "$work/big.tif" "$work/thumb.v" 1000)
  row "open + first frame" seconds peak_MiB
  row "kexhost viewport 1000 x 1000" "$kt" "$km"
  row "vips thumbnail 1000" "$vt" "$vm"
  echo "ratio kex/vips: time $(ratio "$kt" "$vt"), memory $(ratio "$km" "$vm")"
  first_mem[$s]=$km
  [ "$s" = "$side" ] || rm -f "$work/big.tif"
done
echo "first-frame memory, side $side against 20000: $(ratio "${first_mem[$side]}" "${first_mem[20000]}")"

# 2. Natural size mid-image.
mid=$((side / 2 - 500))
echo "== natural size, the 1000 x 1000 area at $mid, $mid of the $side pyramid"
read -r kt km < <(best3 "${view[@]}" "$work/big.tif" natural "$side" "$side")
read -r vt vm < <(best3 vips crop "$work/big.tif" "$work/crop.v" "$mid" "$mid" 1000 1000)
row "open + view" seconds peak_MiB
row "kexhost viewport, natural size" "$kt" "$km"
row "vips crop" "$vt" "$vm"
echo "ratio kex/vips: time $(ratio "$kt" "$vt"), memory $(ratio "$km" "$vm")"
if command -v compare > /dev/null; then
  "${view[@]}" "$work/big.tif" natural "$side" "$side" "$work/natural.png" > /dev/null 2>&1
  vips crop "$work/big.tif" "$work/crop.png" "$mid" "$mid" 1000 1000
  echo "pixels differing by more than 1 level from vips crop:" \
    "$(compare -fuzz 0.5% -metric AE "$work/natural.png" "$work/crop.png" null: 2>&1 || true)"
fi

# 3. A pan step against a whole render of the same view.
echo "== a 50-pixel pan step of the natural-size view mid-image (direct mode, tiles cached)"
KEX_BENCH_PYRAMID=$work/big.tif "$bench" --benchmark_filter='PyramidRender' --benchmark_format=csv \
  --benchmark_min_time=0.3 2> /dev/null | awk -F, '
  /^"PyramidRender\// { name = $1; gsub(/"/, "", name); sub(/.*\//, "", name); t[name] = $3 }
  END { printf "full render %.2f ms, pan step %.2f ms, ratio pan/full %.3f\n", t["full"], t["pan"], t["pan"] / t["full"] }'

# 4. A scripted pan under Xvfb.
if command -v Xvfb > /dev/null; then
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.err" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  number=$(tr -dc '0-9' < "$work/display")
  echo "== a scripted pan of a 1280 x 800 viewport under Xvfb (hand tool, 8 pixels left and 3 down a step)"
  if [ -n "$number" ]; then
    DISPLAY=:$number KEX_HEADLESS=0 "$pan" "$work/big.tif" 240 || echo "kexviewpan failed"
  else
    echo "Xvfb did not start"
  fi
  kill "$xvfb_pid" 2> /dev/null; wait "$xvfb_pid" 2> /dev/null || true
  xvfb_pid=
else
  echo "== no Xvfb: the scripted pan is not measured"
fi
rm -f "$work/big.tif"

# 5. Copy mode: 10000 x 10000 JPEG with an embedded sRGB profile.
vips zone "$work/z.v" 10000 10000 --uchar
vips colourspace "$work/z.v" "$work/rgb.v" srgb
vips icc_import "$work/rgb.v" "$work/lab.v" --input-profile srgb
vips icc_export "$work/lab.v" "$work/photo.jpg[Q=85]" --output-profile srgb
rm -f "$work/z.v" "$work/rgb.v" "$work/lab.v"
echo "== copy mode, a 10000 x 10000 JPEG with a profile"
read -r ct cm < <(best3 "${view[@]}" "$work/photo.jpg" first 10000 10000)
read -r it im < <(best3 vips icc_transform "$work/photo.jpg" "$work/photo.v" srgb --embedded)
row "open + first frame" seconds peak_MiB
row "kexhost viewport 1000 x 1000" "$ct" "$cm"
row "vips icc_transform" "$it" "$im"
echo "ratio kex/vips: time $(ratio "$ct" "$it"), memory $(ratio "$cm" "$im")"
