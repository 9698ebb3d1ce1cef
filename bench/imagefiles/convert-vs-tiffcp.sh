#!/usr/bin/env bash
# `kex convert` of an 8000 x 8000 8-bit RGB TIFF to LZW and to Deflate beside tiffcp doing the
# same (rows per strip 256 for both; Deflate with the horizontal predictor for both, as the
# library writes it). Wall seconds (best of three) and the ratio. Usage: convert-vs-tiffcp.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
kex="$build/bin/kex"
[ -x "$kex" ] || { echo "convert-vs-tiffcp: $kex not built"; exit 1; }
command -v tiffcp >/dev/null || { echo "convert-vs-tiffcp: tiffcp not installed"; exit 0; }
command -v vips >/dev/null || { echo "convert-vs-tiffcp: vips (to make the picture) not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-convert.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/common.sh"

side=${2:-8000}
vips zone "$work/z.v" "$side" "$side" --uchar
vips bandjoin "$work/z.v $work/z.v $work/z.v" "$work/rgb.v"
vips copy "$work/rgb.v" "$work/srgb.v" --interpretation srgb
vips tiffsave "$work/srgb.v" "$work/in.tif" --compression none
rm -f "$work"/*.v
echo "input: $(du -h "$work/in.tif" | cut -f1) uncompressed, ${side} x ${side}"

printf '%-8s %8s %8s %8s %12s %12s\n' codec kex tiffcp ratio kex_bytes tiffcp_bytes
for codec in lzw deflate; do
  case $codec in
    lzw) tc="lzw" ;;
    deflate) tc="zip:2" ;;
  esac
  read -r kt _ < <(best3 "$kex" --quiet convert "$work/in.tif" "$work/kex-$codec.tif" --compression "$codec")
  read -r tt _ < <(best3 tiffcp -r 256 -c "$tc" "$work/in.tif" "$work/tiffcp-$codec.tif")
  printf '%-8s %8s %8s %8s %12s %12s\n' "$codec" "$kt" "$tt" "$(ratio "$kt" "$tt")" \
    "$(stat -c %s "$work/kex-$codec.tif")" "$(stat -c %s "$work/tiffcp-$codec.tif")"
done
