#!/usr/bin/env bash
# `kex convert`'s PNG and JPEG writers beside vips, one thread each (KEX_THREADS=1,
# VIPS_CONCURRENCY=1), on one 4000 x 3000 8-bit RGB TIFF made once per run (uncompressed strips):
#   png:  kex convert in.tif out.png          vs  vips copy in.tif out.png  (Deflate level 6)
#   jpeg: kex convert in.tif out.jpg --quality 90  vs  vips copy in.tif out.jpg[Q=90]
#   pyramid: kex convert in.tif out.tif --pyramid --tile 256  vs  vips tiffsave --tile --pyramid
#     --subifd (Deflate, 256 x 256 tiles), then what each reader sees of both files, and whether
#     kex read its input once (bytes read from it / its size, by strace) in bounded memory
# and the colours beside tificc: a CMYK page to sRGB for every intent, with and without --bpc / -b,
# at adaptation 0, 0.5 and 1 (--adaptation / -d), on a 1000 x 800 page and on a 160 x 120 one
# (which the library's own transforms would not precalculate); the pixels must be identical
# (largest difference 0).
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

# Tiled pyramid TIFF, 256 x 256 tiles, Deflate with the horizontal predictor, levels as SubIFDs:
#   kex convert in.tif out.tif --pyramid --tile 256
#   vips tiffsave in.tif out.tif --tile --tile-width 256 --tile-height 256 --pyramid --subifd ...
echo "pyramid kex_s  vips_s  ratio   kex_MiB  vips_MiB"
k=$(KEX_THREADS=1 best3 "$kex" -q convert "$work/big.tif" "$work/k-pyr.tif" --pyramid --tile 256)
v=$(VIPS_CONCURRENCY=1 best3 vips tiffsave "$work/big.tif" "$work/v-pyr.tif" --tile --tile-width 256 \
  --tile-height 256 --pyramid --subifd --compression deflate --predictor horizontal)
printf "%-6s  %5s  %6s  %5s  %7s  %8s\n" tiff "${k%% *}" "${v%% *}" "$(ratio "${k%% *}" "${v%% *}")" "${k##* }" \
  "${v##* }"
ls -l "$work"/k-pyr.tif "$work"/v-pyr.tif | awk '{ print "  " $5 " bytes  " $9 }'
# Both files as both readers see them: the library's levels (kex info) and vips's SubIFDs.
for f in k-pyr v-pyr; do
  levels=$("$kex" info "$work/$f.tif" | sed -n 's/^ *Levels: *//p')
  echo "  $f.tif: kex sees levels $levels; vips sees $(vipsheader -f n-subifds "$work/$f.tif") SubIFDs"
done
# One pass over the input, in memory bounded by a row of tiles: every byte kex reads from the
# input file (read system calls, as strace counts them on that file's descriptors) against the
# file's size, and the peak memory for the page and for one four times as tall (same width).
"$mkpic" --make "$work/tall.ppm" 4000 12000
vips copy "$work/tall.ppm" "$work/tall.tif"
rm -f "$work/tall.ppm"
tall=$(KEX_THREADS=1 measure "$kex" -q convert "$work/tall.tif" "$work/k-tall.tif" --pyramid --tile 256)
echo "  peak memory: ${k##* } MiB for 4000 x 3000 (34.3 MiB uncompressed), ${tall##* } MiB for 4000 x 12000" \
  "(137.3 MiB)"
if command -v strace >/dev/null; then
  for f in big tall; do
    KEX_THREADS=1 strace -f -y -e trace=read,pread64,readv,preadv -o "$work/reads.txt" \
      "$kex" -q convert "$work/$f.tif" "$work/k-$f-pyr.tif" --pyramid --tile 256
    read_bytes=$(awk -v f="<$work/$f.tif>" 'index($0, f) { n = $NF; if (n ~ /^[0-9]+$/) s += n } END { print s + 0 }' \
      "$work/reads.txt")
    size=$(stat -c %s "$work/$f.tif")
    echo "  one pass: kex read $read_bytes bytes of the $size-byte $f.tif ($(ratio "$read_bytes" "$size") x)"
  done
  rm -f "$work"/k-*-pyr.tif "$work/reads.txt"
else
  echo "  one pass: strace not installed, not measured"
fi
rm -f "$work/tall.tif" "$work/k-tall.tif"

# The colours against tificc: the same profiles as files for both.
command -v tificc >/dev/null || { echo "kex-writers-vs-vips: tificc not installed"; exit 0; }
[ -f "$profiles/CMYK.ICM" ] && [ -f "$profiles/sRGB.ICM" ] || { echo "no built profiles"; exit 0; }
vips crop "$work/big.tif" "$work/small.tif" 0 0 1000 800
vips crop "$work/big.tif" "$work/tiny.tif" 0 0 160 120
maxdiff() {
  vips subtract "$1" "$2" "$work/d.v"
  vips abs "$work/d.v" "$work/a.v"
  vips max "$work/a.v"
}
echo "page     intent  bpc  adaptation  max |kex - tificc|  (target 0)"
for page in small tiny; do
  tificc -i"$profiles/sRGB.ICM" -o"$profiles/CMYK.ICM" -t1 "$work/$page.tif" "$work/cmyk.tif" >/dev/null 2>&1
  "$kex" -q convert "$work/cmyk.tif" "$work/cmyk-tagged.tif" --input-profile "$profiles/CMYK.ICM"
  size=$(vipsheader -f width "$work/$page.tif")x$(vipsheader -f height "$work/$page.tif")
  for intent in 0 1 2 3; do
    for bpc in no yes; do
      for d in 0 0.5 1; do
        flags=(--adaptation "$d")
        tflags=(-d"$d")
        if [ "$bpc" = yes ]; then flags+=(--bpc); tflags+=(-b); fi
        "$kex" -q convert "$work/cmyk-tagged.tif" "$work/k.tif" --output-profile "$profiles/sRGB.ICM" \
          --intent "$intent" --compression none "${flags[@]}"
        tificc -i"$profiles/CMYK.ICM" -o"$profiles/sRGB.ICM" -t"$intent" "${tflags[@]}" "$work/cmyk.tif" \
          "$work/t.tif" >/dev/null 2>&1
        printf "%-8s %6s  %3s  %10s  %s\n" "$size" "$intent" "$bpc" "$d" "$(maxdiff "$work/k.tif" "$work/t.tif")"
      done
    done
  done
done
