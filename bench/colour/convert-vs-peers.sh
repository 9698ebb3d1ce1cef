#!/usr/bin/env bash
# `kex convert` beside its peers on one 8000 x 8000 8-bit RGB TIFF (made once per run, strips,
# uncompressed), every tool writing an uncompressed TIFF, best of three wall-clock runs each (each
# writing its output anew):
#   colour: sRGB -> Adobe RGB (1998), relative colorimetric, with the sRGB profile the build
#           ships (kex_mkprofiles) and an Adobe RGB profile made by kex_mkadobergb, for every
#           tool: kex on one thread (KEX_THREADS=1) and on all cores, `tificc`, and
#           `vips icc_transform` at its default concurrency;
#   resize: Lanczos to 25 %, kex on one thread and on all cores, `vips resize --kernel lanczos3`
#           at its default concurrency.
# Prints seconds, peak resident MiB and the ratios against the targets
#   colour: 1 thread <= 0.9 x tificc; all cores <= 1.0 x vips and <= 0.3 x tificc
#   resize: all cores <= 1.0 x vips
# Usage: convert-vs-peers.sh BUILD_DIR [colour|resize|all]   (default: all)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
what=${2:-all}
here=$(cd "$(dirname "$0")" && pwd)
kex="$build/bin/kex"
mkpic="$build/bin/kexresize"
mkadobe="$build/bin/kex_mkadobergb"
srgb="$build/colour/profiles/sRGB.ICM"
for f in "$kex" "$mkpic" "$mkadobe"; do
  [ -x "$f" ] || { echo "convert-vs-peers: $f not built"; exit 0; }
done
[ -f "$srgb" ] || { echo "convert-vs-peers: $srgb not built"; exit 0; }
command -v vips >/dev/null || { echo "convert-vs-peers: vips not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-convert.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/../imagefiles/common.sh"
cores=$(nproc)

"$mkpic" --make "$work/big.ppm" 8000 8000
vips copy "$work/big.ppm" "$work/big.tif"
rm -f "$work/big.ppm"
"$mkadobe" "$work/adobe.icc"

# fresh OUT CMD...: the best of three runs of CMD, each writing OUT anew (an old OUT is removed
# first, untimed, so that no tool pays for dropping the previous run's file).
fresh() {
  local out=$1 best="" line
  shift
  for _ in 1 2 3; do
    rm -f "$out"
    line=$(measure "$@")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  rm -f "$out"
  echo "$best"
}
# row LABEL "SECONDS MIB": one line of the table.
row() { printf '  %-38s %6s s %7s MiB\n' "$1" "${2%% *}" "${2##* }"; }
# check NAME VALUE LIMIT: prints the ratio against its target and whether it holds.
status=0
check() {
  local verdict
  verdict=$(awk -v v="$2" -v l="$3" 'BEGIN { if (v == "nan") print "n/a"; else if (v <= l) print "met"; else print "MISSED" }')
  [ "$verdict" = MISSED ] && status=1
  printf '  %-40s %6s  (target <= %s: %s)\n' "$1" "$2" "$3" "$verdict"
}

if [ "$what" = colour ] || [ "$what" = all ]; then
  echo "sRGB -> Adobe RGB, 8000 x 8000 RGB8, uncompressed ($cores cores)"
  kex_args=(-q convert "$work/big.tif" "$work/k.tif" --input-profile "$srgb" --output-profile "$work/adobe.icc"
    --intent 1 --compression none)
  k1=$(KEX_THREADS=1 fresh "$work/k.tif" "$kex" "${kex_args[@]}")
  kn=$(fresh "$work/k.tif" "$kex" "${kex_args[@]}")
  tc=$(fresh "$work/t.tif" tificc -t1 -i"$srgb" -o"$work/adobe.icc" "$work/big.tif" "$work/t.tif")
  vp=$(fresh "$work/v.tif" vips icc_transform "$work/big.tif" "$work/v.tif" "$work/adobe.icc" \
    --input-profile "$srgb" --intent relative)
  row "kex convert, 1 thread" "$k1"
  row "kex convert, $cores threads" "$kn"
  row "tificc" "$tc"
  row "vips icc_transform (default threads)" "$vp"
  check "kex 1 thread / tificc" "$(ratio "${k1%% *}" "${tc%% *}")" 0.9
  check "kex all cores / vips icc_transform" "$(ratio "${kn%% *}" "${vp%% *}")" 1.0
  check "kex all cores / tificc" "$(ratio "${kn%% *}" "${tc%% *}")" 0.3
fi

if [ "$what" = resize ] || [ "$what" = all ]; then
  echo "Lanczos to 25 %, 8000 x 8000 RGB8 -> 2000 x 2000, uncompressed ($cores cores)"
  kex_args=(-q convert "$work/big.tif" "$work/k.tif" --scale 0.25 --filter lanczos --compression none)
  k1=$(KEX_THREADS=1 fresh "$work/k.tif" "$kex" "${kex_args[@]}")
  kn=$(fresh "$work/k.tif" "$kex" "${kex_args[@]}")
  vp=$(fresh "$work/v.tif" vips resize "$work/big.tif" "$work/v.tif" 0.25 --kernel lanczos3)
  row "kex convert, 1 thread" "$k1"
  row "kex convert, $cores threads" "$kn"
  row "vips resize (default threads)" "$vp"
  check "kex all cores / vips resize" "$(ratio "${kn%% *}" "${vp%% *}")" 1.0
fi
echo "(wall-clock seconds, best of three; a ratio below the target meets it)"
exit $status
