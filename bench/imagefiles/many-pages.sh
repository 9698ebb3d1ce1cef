#!/usr/bin/env bash
# Converting every page of a many-page TIFF: `kex convert --all` on files of 100, 800 and 5000
# small pages (64 x 64 RGB, LZW), beside `tiffcp` copying the same file. Prints the wall seconds
# (best of three), the milliseconds per page and, per size, the ratio to tiffcp; the time per
# page must stay flat as the page count grows (each page appended costs the same).
# Usage: many-pages.sh BUILD_DIR [COUNTS...]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 800 5000)
here=$(cd "$(dirname "$0")" && pwd)
kex="$build/bin/kex"
[ -x "$kex" ] || { echo "many-pages: $kex not built"; exit 1; }
command -v tiffcp >/dev/null || { echo "many-pages: tiffcp not installed"; exit 0; }
command -v vips >/dev/null || { echo "many-pages: vips (to make the pictures) not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-pages.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/common.sh"

vips zone "$work/z.tif" 64 64 --uchar
vips bandjoin "$work/z.tif $work/z.tif $work/z.tif" "$work/one.tif[compression=lzw]"
# 100 pages from one, then the larger files from 100-page files.
args=()
for _ in $(seq 100); do args+=("$work/one.tif"); done
tiffcp "${args[@]}" "$work/p100.tif"

printf "%-7s %10s %10s %10s %10s %8s\n" pages kex_s kex_ms/pg tiffcp_s tcp_ms/pg ratio
first=""
for n in "${counts[@]}"; do
  src="$work/p$n.tif"
  if [ ! -f "$src" ]; then
    args=()
    for _ in $(seq $(( n / 100 ))); do args+=("$work/p100.tif"); done
    tiffcp "${args[@]}" "$src"
  fi
  k=$(best3 "$kex" convert --all --compression lzw "$src" "$work/out.tif")
  t=$(best3 tiffcp -c lzw "$src" "$work/tc.tif")
  ks=${k%% *}
  ts=${t%% *}
  kpp=$(awk -v s="$ks" -v n="$n" 'BEGIN { printf "%.3f", 1000 * s / n }')
  tpp=$(awk -v s="$ts" -v n="$n" 'BEGIN { printf "%.3f", 1000 * s / n }')
  printf "%-7s %10s %10s %10s %10s %8s\n" "$n" "$ks" "$kpp" "$ts" "$tpp" "$(ratio "$ks" "$ts")"
  [ -n "$first" ] || first=$kpp
  rm -f "$work/out.tif" "$work/tc.tif"
done
echo "time per page at the largest count / at the smallest: $(ratio "$kpp" "$first")"
