#!/usr/bin/env bash
# Peak memory of `kex convert --scale 0.1` on a 20000 x 20000 8-bit RGB page stored as JPEG, as
# PNG and as a tiled TIFF (the bounded case the others are held to), with wall seconds. The
# PNG and JPEG readers decode rows as they are asked for, so their peaks should stay within
# twice the TIFF one; the script prints the figures and the ratios and fails when a ratio is
# above 2. Usage: pngjpeg-memory.sh BUILD_DIR [SIDE]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
kex="$build/bin/kex"
[ -x "$kex" ] || { echo "pngjpeg-memory: $kex not built"; exit 1; }
command -v vips >/dev/null || { echo "pngjpeg-memory: vips (to make the pictures) not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-pngjpeg-mem.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/common.sh"

side=${2:-20000}
# A picture with detail everywhere (so that neither codec makes it trivially small).
vips zone "$work/z.v" "$side" "$side" --uchar
vips gaussnoise "$work/n.v" "$side" "$side" --sigma 20 --mean 128
vips cast "$work/n.v" "$work/nu.v" uchar
vips bandjoin "$work/z.v $work/nu.v $work/z.v" "$work/rgb.v"
vips copy "$work/rgb.v" "$work/srgb.v" --interpretation srgb
vips jpegsave "$work/srgb.v" "$work/in.jpg" --Q 90
vips pngsave "$work/srgb.v" "$work/in.png" --compression 1
vips tiffsave "$work/srgb.v" "$work/in.tif" --compression deflate --tile --tile-width 256 --tile-height 256
rm -f "$work"/*.v
echo "input: ${side} x ${side} RGB; jpg $(du -h "$work/in.jpg" | cut -f1), png $(du -h "$work/in.png" | cut -f1), tif $(du -h "$work/in.tif" | cut -f1)"

read -r tt tm < <(measure "$kex" --quiet convert "$work/in.tif" "$work/out-tif.tif" --scale 0.1)
printf '%-5s %10s %12s %14s\n' input seconds peak_MiB ratio_to_tiff
printf '%-5s %10s %12s %14s\n' tiff "$tt" "$tm" 1.00
status=0
for f in jpg png; do
  read -r t m < <(measure "$kex" --quiet convert "$work/in.$f" "$work/out-$f.tif" --scale 0.1)
  r=$(ratio "$m" "$tm")
  printf '%-5s %10s %12s %14s\n' "$f" "$t" "$m" "$r"
  awk -v r="$r" 'BEGIN { exit !(r <= 2.0) }' || status=1
done
exit $status
