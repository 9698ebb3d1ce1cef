#!/usr/bin/env bash
# Opening a 40000 x 40000 8-bit RGB tiled TIFF with pyramid levels and rendering a 1000 x 1000
# view of the whole page from its best level: the library (keximgtool view) beside
# `vips thumbnail` of the same file, both on one thread. Wall seconds and peak resident set.
# Usage: pyramid-view.sh BUILD_DIR [SIDE]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
side=${2:-40000}
here=$(cd "$(dirname "$0")" && pwd)
tool="$build/bin/keximgtool"
[ -x "$tool" ] || { echo "pyramid-view: $tool not built"; exit 1; }
command -v vips >/dev/null || { echo "pyramid-view: vips not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-pyramid.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/common.sh"

# The picture: a zone plate as RGB, JPEG tiles of 256, one SubfileType-1 directory per level.
vips zone "$work/z.v" "$side" "$side" --uchar
vips colourspace "$work/z.v" \
  "$work/big.tif[tile,tile-width=256,tile-height=256,pyramid,compression=jpeg,Q=85]" srgb
rm -f "$work/z.v"
echo "file: $(du -h "$work/big.tif" | cut -f1), ${side} x ${side}"

read -r kt km < <(best3 "$tool" view "$work/big.tif" 1000 1000)
read -r vt vm < <(VIPS_CONCURRENCY=1 best3 vips thumbnail "$work/big.tif" "$work/thumb.v" 1000 --vips-concurrency 1)
printf '%-10s %8s %10s\n' tool seconds peak_MiB
printf '%-10s %8s %10s\n' kex "$kt" "$km"
printf '%-10s %8s %10s\n' vips "$vt" "$vm"
echo "ratio kex/vips: time $(ratio "$kt" "$vt"), memory $(ratio "$km" "$vm")"
