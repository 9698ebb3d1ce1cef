#!/usr/bin/env bash
# `kex print` of a 4960 x 7016 8-bit RGB TIFF (A4 at 600 dpi) to the file printer "KEX PDF" at
# 600 dpi, colour managed (sRGB into the printer profile sRGB), beside the peer doing the same
# with tificc (sRGB to sRGB) and tiff2pdf -z. Wall seconds (best of three), peak RSS and the
# ratio. Targets: within 2 times the peer's time; peak RSS at most 3 x the page surface + the
# page DIB (about 520 MB). No cupsd is reached (CUPS_SERVER names a missing socket).
# Usage: print-vs-tiff2pdf.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
kex="$build/bin/kex"
[ -x "$kex" ] || { echo "print-vs-tiff2pdf: $kex not built"; exit 1; }
for tool in tificc tiff2pdf vips; do
  command -v "$tool" >/dev/null || { echo "print-vs-tiff2pdf: $tool not installed"; exit 0; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-print.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/../imagefiles/common.sh"

width=4960 height=7016
vips zone "$work/z.v" "$width" "$height" --uchar
vips bandjoin "$work/z.v $work/z.v $work/z.v" "$work/rgb.v"
vips copy "$work/rgb.v" "$work/srgb.v" --interpretation srgb
vips tiffsave "$work/srgb.v" "$work/in.tif" --compression none --strip
rm -f "$work"/*.v
echo "input: $(du -h "$work/in.tif" | cut -f1) uncompressed RGB, ${width} x ${height}"

mkdir -p "$work/config" "$work/home" "$work/pdf" "$work/tmp"
printf '[KEX PDF]\ndpi=600\npaper=A4\n' >"$work/config/WIN.INI"
export KEX_CONFIG_DIR=$work/config HOME=$work/home KEX_PRINT_DIR=$work/pdf CUPS_SERVER=$work/no-cupsd.sock

# Each side is measured as its own processes (the peer's two steps added up).
read -r kt km < <(best3 env TMPDIR="$work/tmp" "$kex" --quiet print "$work/in.tif" --printer "KEX PDF" \
  --document bench --match 1 --profile sRGB.icm)
read -r ct cm < <(best3 tificc -o '*sRGB' "$work/in.tif" "$work/peer.tif")
read -r dt dm < <(best3 tiff2pdf -z -o "$work/peer.pdf" "$work/peer.tif")
pt=$(awk -v a="$ct" -v b="$dt" 'BEGIN { printf "%.2f", a + b }')
pm=$(awk -v a="$cm" -v b="$dm" 'BEGIN { print (a > b ? a : b) }')
pdf=$(ls "$work"/pdf/bench-*.pdf | head -1)
pages=$(pdfinfo "$pdf" | awk '/^Pages:/ { print $2 }')
# The page surface (the printable area, 32 bits) and the page DIB (24 bits).
limit=$(awk -v w="$width" -v h="$height" 'BEGIN { printf "%.0f", (3 * 4961 * 7016 * 4 + w * h * 3) / 1048576 }')
printf '%-10s %8s %10s %12s\n' side seconds peak_MiB pdf_bytes
printf '%-10s %8s %10s %12s\n' kex "$kt" "$km" "$(stat -c %s "$pdf")"
printf '%-10s %8s %10s %12s\n' peer "$pt" "$pm" "$(stat -c %s "$work/peer.pdf")"
r=$(ratio "$kt" "$pt")
echo "ratio kex/peer: $r (target <= 2.00); peak RSS limit ${limit} MiB; pages: $pages"
status=0
awk -v r="$r" 'BEGIN { exit !(r <= 2.0) }' || { echo "print-vs-tiff2pdf: slower than 2x the peer"; status=1; }
awk -v m="$km" -v l="$limit" 'BEGIN { exit !(m <= l) }' || { echo "print-vs-tiff2pdf: peak RSS above the limit"; status=1; }
[ "$pages" = 1 ] || { echo "print-vs-tiff2pdf: expected one page"; status=1; }
exit $status
