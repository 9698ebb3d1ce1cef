#!/usr/bin/env bash
# `kex convert`'s PNG and JPEG writers beside vips, one thread each (KEX_THREADS=1,
# VIPS_CONCURRENCY=1), on one 4000 x 3000 8-bit RGB TIFF made once per run (uncompressed strips):
#   png:  kex convert in.tif out.png          vs  vips copy in.tif out.png  (Deflate level 6)
#   jpeg: kex convert in.tif out.jpg --quality 90  vs  vips copy in.tif out.jpg[Q=90]
# and black-point compensation beside tificc: a CMYK page to sRGB, relative colorimetric, with
# and without --bpc / -b, for every intent; the pixels must be identical (largest difference 0).
# Best of three wall-clock runs. Targets: PNG and JPEG <= 1.2 x vips; identical pixels.
# Usage: kex-writers-vs-vips.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
kex="$build/bin/kex"
mkpic="$build/bin/kexresize"
profiles="$build/colour/profiles"
[ -x "$kex" ] || { echo "kex-writers-vs-vips: $kex not built"; exit 0; }
[ -x "$mkpic" ] || { echo "kex-writers-vs-vips: $mkpic not built"; exit 0; }
command -v vips >/dev/null || { echo "kex-writers-vs-vips: vips not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-writers.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/common.sh" # measure, best3, ratio

"$mkpic" --make "$work/big.ppm" 4000 3000
vips copy "$work/big.ppm" "$work/big.tif"
rm -f "$work/big.ppm"

echo "writer  kex_s  vips_s  ratio (target <= 1.20)"
for kind in png jpeg; do
  if [ "$kind" = png ]; then
    k=$(KEX_THREADS=1 best3 "$kex" -q convert "$work/big.tif" "$work/k.png")
    v=$(VIPS_CONCURRENCY=1 best3 vips copy "$work/big.tif" "$work/v.png[compression=6]")
  else
    k=$(KEX_THREADS=1 best3 "$kex" -q convert "$work/big.tif" "$work/k.jpg" --quality 90)
    v=$(VIPS_CONCURRENCY=1 best3 vips copy "$work/big.tif" "$work/v.jpg[Q=90]")
  fi
  printf "%-6s  %5s  %6s  %s\n" "$kind" "${k%% *}" "${v%% *}" "$(ratio "${k%% *}" "${v%% *}")"
done
ls -l "$work"/k.png "$work"/v.png "$work"/k.jpg "$work"/v.jpg | awk '{ print "  " $5 " bytes  " $9 }'

# Black-point compensation against tificc: the same profiles as files for both.
command -v tificc >/dev/null || { echo "kex-writers-vs-vips: tificc not installed"; exit 0; }
[ -f "$profiles/CMYK.ICM" ] && [ -f "$profiles/sRGB.ICM" ] || { echo "no built profiles"; exit 0; }
vips crop "$work/big.tif" "$work/small.tif" 0 0 1000 800
tificc -i"$profiles/sRGB.ICM" -o"$profiles/CMYK.ICM" -t1 "$work/small.tif" "$work/cmyk.tif" >/dev/null 2>&1
"$kex" -q convert "$work/cmyk.tif" "$work/cmyk-tagged.tif" --input-profile "$profiles/CMYK.ICM"
maxdiff() {
  vips subtract "$1" "$2" "$work/d.v"
  vips abs "$work/d.v" "$work/a.v"
  vips max "$work/a.v"
}
echo "intent  bpc  max |kex - tificc|  (target 0)"
for intent in 0 1 2 3; do
  for bpc in no yes; do
    flags=()
    tflags=()
    if [ "$bpc" = yes ]; then flags=(--bpc); tflags=(-b); fi
    "$kex" -q convert "$work/cmyk-tagged.tif" "$work/k.tif" --output-profile "$profiles/sRGB.ICM" \
      --intent "$intent" --compression none "${flags[@]}"
    tificc -i"$profiles/CMYK.ICM" -o"$profiles/sRGB.ICM" -t"$intent" "${tflags[@]}" "$work/cmyk.tif" "$work/t.tif" \
      >/dev/null 2>&1
    printf "%6s  %3s  %s\n" "$intent" "$bpc" "$(maxdiff "$work/k.tif" "$work/t.tif")"
  done
done
