#!/usr/bin/env bash
# The viewport beside vips, one thread, best of three (wall seconds and peak resident set):
#  1. open a SIDE x SIDE JPEG-tiled pyramid and paint the first frame of a 1000 x 1000 viewport
#     (`kex view --snapshot`, headless: direct mode, the view from the nearest level) against
#     `vips thumbnail` of the same file to 1000;
#  2. copy mode: a 10000 x 10000 JPEG with a profile, converted once to the monitor profile and
#     painted (the monitor not calibrated: the built-in sRGB), against `vips icc_transform` of it
#     to sRGB.
# Usage: viewport-vs-vips.sh BUILD_DIR [SIDE]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
side=${2:-40000}
here=$(cd "$(dirname "$0")" && pwd)
kex="$build/bin/kex"
[ -x "$kex" ] || { echo "viewport-vs-vips: $kex not built"; exit 1; }
command -v vips > /dev/null || { echo "viewport-vs-vips: vips not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-viewport-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/../imagefiles/common.sh"
mkdir -p "$work/config"
export KEX_HEADLESS=1 KEX_CONFIG_DIR=$work/config KEX_THREADS=1 VIPS_CONCURRENCY=1

# 1. The pyramid: a zone plate as RGB, JPEG tiles of 256, one directory per level.
vips zone "$work/z.v" "$side" "$side" --uchar
vips colourspace "$work/z.v" \
  "$work/big.tif[tile,tile-width=256,tile-height=256,pyramid,compression=jpeg,Q=85]" srgb
rm -f "$work/z.v"
echo "pyramid: $(du -h "$work/big.tif" | cut -f1), ${side} x ${side}"
read -r kt km < <(best3 "$kex" view "$work/big.tif" --size 1000x1000 --snapshot "$work/view.png")
read -r vt vm < <(best3 vips thumbnail "$work/big.tif" "$work/thumb.v" 1000)
printf '%-24s %8s %10s\n' "open + first frame" seconds peak_MiB
printf '%-24s %8s %10s\n' "kex view (viewport)" "$kt" "$km"
printf '%-24s %8s %10s\n' "vips thumbnail" "$vt" "$vm"
echo "ratio kex/vips: time $(ratio "$kt" "$vt"), memory $(ratio "$km" "$vm")"
rm -f "$work/big.tif"

# 2. Copy mode: 10000 x 10000 JPEG with an embedded sRGB profile.
vips zone "$work/z.v" 10000 10000 --uchar
vips colourspace "$work/z.v" "$work/rgb.v" srgb
vips icc_import "$work/rgb.v" "$work/lab.v" --input-profile srgb
vips icc_export "$work/lab.v" "$work/photo.jpg[Q=85]" --output-profile srgb
rm -f "$work/z.v" "$work/rgb.v" "$work/lab.v"
read -r ct cm < <(best3 "$kex" view "$work/photo.jpg" --size 1000x1000 --snapshot "$work/photo.png")
read -r it im < <(best3 vips icc_transform "$work/photo.jpg" "$work/photo.v" srgb --embedded)
printf '%-24s %8s %10s\n' "copy mode 10000^2 JPEG" seconds peak_MiB
printf '%-24s %8s %10s\n' "kex view (viewport)" "$ct" "$cm"
printf '%-24s %8s %10s\n' "vips icc_transform" "$it" "$im"
echo "ratio kex/vips: time $(ratio "$ct" "$it"), memory $(ratio "$cm" "$im")"
