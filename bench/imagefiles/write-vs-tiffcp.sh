#!/usr/bin/env bash
# The streaming TIFF writer beside its peers, in one run on the same files:
#  1. LZW and Deflate (horizontal predictor) writing of an 8000 x 8000 8-bit RGB page by
#     `kex convert` with one thread (KEX_THREADS=1) and with every core, beside `tiffcp` (rows
#     per strip 256 for both): wall seconds (best of three) and the ratios.
#  2. Peak resident memory of `kex convert` on 8000 x 8000 and 30000 x 30000 RGB pages, copied
#     (Deflate) and colour converted (sRGB to Rec2020), beside `tificc` doing the conversion.
# Usage: write-vs-tiffcp.sh BUILD_DIR [SIDE_SPEED] [SIDE_LARGE]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
kex="$build/bin/kex"
[ -x "$kex" ] || { echo "write-vs-tiffcp: $kex not built"; exit 1; }
command -v tiffcp >/dev/null || { echo "write-vs-tiffcp: tiffcp not installed"; exit 0; }
command -v vips >/dev/null || { echo "write-vs-tiffcp: vips (to make the pictures) not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-write.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/common.sh"

side=${2:-8000}
large=${3:-30000}
cores=$(nproc)
profile=/usr/share/color/argyll/ref/Rec2020.icm

# An sRGB page of a zone plate (neither flat nor noise), stored uncompressed for the speed
# figures and Deflate for the memory figures (disk space). Pages above 8000 pixels repeat an
# 8000 x 8000 plate.
make_page() { # SIDE OUT COMPRESSION
  local base=$(( $1 < 8000 ? $1 : 8000 )) n=$(( ($1 + 7999) / 8000 ))
  vips zone "$work/z.tif[compression=deflate]" "$base" "$base" --uchar
  vips bandjoin "$work/z.tif $work/z.tif $work/z.tif" "$work/j.tif[compression=deflate]"
  if [ "$1" -le 8000 ]; then
    vips copy "$work/j.tif" "$2[compression=$3]" --interpretation srgb
  else
    vips copy "$work/j.tif" "$work/s.tif[compression=deflate]" --interpretation srgb
    vips replicate "$work/s.tif" "$work/r.tif[compression=deflate,bigtiff]" "$n" "$n"
    vips extract_area "$work/r.tif" "$2[compression=$3,bigtiff]" 0 0 "$1" "$1"
  fi
  rm -f "$work/z.tif" "$work/j.tif" "$work/s.tif" "$work/r.tif"
  # A fixed date, so that outputs written at different times can be compared byte for byte.
  tiffset -s 306 "2026:01:01 00:00:00" "$2"
}

make_page "$side" "$work/in.tif" none
echo "speed input: $(du -h "$work/in.tif" | cut -f1) uncompressed, ${side} x ${side}, $cores cores"
printf '%-8s %9s %9s %9s %9s %9s %12s %12s\n' codec kex_1 kex_all tiffcp ratio_1 ratio_all kex_bytes tiffcp_bytes
for codec in lzw deflate; do
  case $codec in
    lzw) tc="lzw" ;;
    deflate) tc="zip:2" ;;
  esac
  read -r k1 _ < <(KEX_THREADS=1 best3 "$kex" --quiet convert "$work/in.tif" "$work/kex1-$codec.tif" --compression "$codec")
  read -r kn _ < <(KEX_THREADS=$cores best3 "$kex" --quiet convert "$work/in.tif" "$work/kexn-$codec.tif" --compression "$codec")
  read -r tt _ < <(best3 tiffcp -r 256 -c "$tc" "$work/in.tif" "$work/tiffcp-$codec.tif")
  cmp -s "$work/kex1-$codec.tif" "$work/kexn-$codec.tif" || echo "write-vs-tiffcp: $codec files differ between 1 and $cores threads"
  printf '%-8s %9s %9s %9s %9s %9s %12s %12s\n' "$codec" "$k1" "$kn" "$tt" "$(ratio "$k1" "$tt")" "$(ratio "$kn" "$tt")" \
    "$(stat -c %s "$work/kex1-$codec.tif")" "$(stat -c %s "$work/tiffcp-$codec.tif")"
  rm -f "$work/kex1-$codec.tif" "$work/kexn-$codec.tif" "$work/tiffcp-$codec.tif"
done
rm -f "$work/in.tif"

echo
echo "peak resident memory (MiB) and wall seconds; converted: sRGB -> $(basename "$profile")"
printf '%-7s %-10s %9s %9s %9s %9s %9s\n' side task kex_MiB kex_s tificc_MiB tificc_s MiB_ratio
for s in "$side" "$large"; do
  make_page "$s" "$work/big.tif" deflate
  read -r kt km < <(measure "$kex" --quiet convert "$work/big.tif" "$work/out.tif" --compression deflate)
  printf '%-7s %-10s %9s %9s %9s %9s %9s\n' "$s" copy "$km" "$kt" - - -
  rm -f "$work/out.tif"
  read -r kt km < <(measure "$kex" --quiet convert "$work/big.tif" "$work/out.tif" --compression deflate \
    --input-profile sRGB --output-profile "$profile")
  rm -f "$work/out.tif"
  if command -v tificc >/dev/null; then
    read -r tt tm < <(measure tificc "-i*sRGB" "-o$profile" "$work/big.tif" "$work/out.tif")
  else
    tt=nan tm=nan
  fi
  printf '%-7s %-10s %9s %9s %9s %9s %9s\n' "$s" convert "$km" "$kt" "$tm" "$tt" "$(ratio "$km" "$tm")"
  rm -f "$work/out.tif" "$work/big.tif"
done
