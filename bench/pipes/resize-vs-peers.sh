#!/usr/bin/env bash
# Times ResizeTo (through bench/pipes/kexresize) beside `vips resize` on one thread and
# ImageMagick's convert with `-limit thread 1`, on the same PPM pictures:
#   8000 x 8000 8-bit RGB down to 2000 x 2000, and 1000 x 1000 up to 4000 x 4000,
# with the filters mitchell, lanczos and box (vips: mitchell, lanczos3, and for box `vips shrink`
# down / the nearest kernel up; ImageMagick: -filter Mitchell, Lanczos, Box).
# Every tool reads and writes PPM, so the wall-clock seconds compare like with like; the
# library's resize alone is shown too. Usage: resize-vs-peers.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bin/kexresize"
[ -x "$tool" ] || { echo "resize-vs-peers: $tool not built"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-resize.XXXXXX")
trap 'rm -rf "$work"' EXIT
convert_bin=/usr/bin/convert
have_vips=0; command -v vips >/dev/null && have_vips=1
have_im=0; [ -x "$convert_bin" ] && "$convert_bin" -version 2>/dev/null | grep -q ImageMagick && have_im=1

"$tool" --make "$work/big.ppm" 8000 8000
"$tool" --make "$work/small.ppm" 1000 1000

seconds() {  # runs a command, prints its wall-clock seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/err" || { echo "FAILED: $* ($(tail -1 "$work/err"))" >&2; echo nan; return; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}

printf '%-22s %8s %8s %8s %8s %9s %9s\n' case kex kex-rsz vips magick vips/kex magick/kex
for case in down up; do
  if [ $case = down ]; then in=big.ppm; w=2000; scale=0.25; else in=small.ppm; w=4000; scale=4; fi
  for filter in mitchell lanczos box; do
    kex=$(seconds "$tool" "$work/$in" "$work/out.ppm" $w $w $filter)
    rsz=$("$tool" "$work/$in" "$work/out.ppm" $w $w $filter 2>&1 | sed -n 's/resize_seconds=//p')
    vips_s=nan; im_s=nan
    if [ $have_vips = 1 ]; then
      case $filter in
        mitchell) vips_s=$(VIPS_CONCURRENCY=1 seconds vips resize "$work/$in" "$work/v.ppm" $scale --kernel mitchell) ;;
        lanczos) vips_s=$(VIPS_CONCURRENCY=1 seconds vips resize "$work/$in" "$work/v.ppm" $scale --kernel lanczos3) ;;
        box)
          if [ $case = down ]; then vips_s=$(VIPS_CONCURRENCY=1 seconds vips shrink "$work/$in" "$work/v.ppm" 4 4)
          else vips_s=$(VIPS_CONCURRENCY=1 seconds vips resize "$work/$in" "$work/v.ppm" $scale --kernel nearest); fi ;;
      esac
    fi
    if [ $have_im = 1 ]; then
      imf=$(echo $filter | sed 's/./\U&/')
      im_s=$(seconds "$convert_bin" -limit thread 1 "$work/$in" -filter "$imf" -resize "${w}x${w}!" "$work/m.ppm")
    fi
    ratio() { if [ "$1" = nan ] || [ "$2" = nan ]; then echo nan; else awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; fi; }
    printf '%-22s %8s %8s %8s %8s %9s %9s\n' "$filter $case" "$kex" "$rsz" "$vips_s" "$im_s" \
      "$(ratio "$vips_s" "$kex")" "$(ratio "$im_s" "$kex")"
  done
done
echo "(seconds, wall clock, one thread each; kex-rsz = ResizeTo alone; a ratio above 1 means the peer took longer)"
