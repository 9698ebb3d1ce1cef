#!/usr/bin/env bash
# The monitor wizard's colorimeter path on the simulated instrument (sRGB-like primaries, D65,
# 120 cd/m², gammas 2.1 / 2.2 / 2.3 with offsets, black 0.3 cd/m², noise 0.3 %), for the short
# (27) and the extended (255) patch set: our profile and ArgyllCMS's `colprof -qm -ag` on the same
# sheet, each against the display (white-relative, D50) on a 9^3 grid and on the measured
# patches (dE2000 mean / max); then one measurement (patch shown, then read) beside one composed
# picture of the full-screen calibration screen.
# Usage: monitor-vs-colprof.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bin/monitor_accuracy"
if [ ! -x "$tool" ]; then echo "monitor_accuracy not built"; exit 0; fi
if ! command -v colprof > /dev/null; then echo "colprof (argyll) not installed: skipped"; exit 0; fi
export KEX_COLORIMETER="$build/lib/kex/kexcolorimeter.so"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
printf '%-9s %-22s | %-17s | %-17s\n' set profile "9^3 grid dE00" "patches dE00"
printf '%-9s %-22s | %8s %8s | %8s %8s\n' "" "" mean max mean max
declare -A timing
for set in short extended; do
  out=$("$tool" measure "$work" "$set") || { echo "the wizard failed on $set"; status=1; continue; }
  timing[$set]=$out
  cp "$work/$set.ti3" "$work/argyll-$set.ti3"
  if ! colprof -qm -ag -O "$work/argyll-$set.icc" "$work/argyll-$set" > "$work/colprof-$set.log" 2>&1; then
    echo "colprof failed on $set"; status=1; continue
  fi
  read -r om ox pm px < <("$tool" check "$work" "$set" "$work/$set.icc")
  read -r aom aox apm apx < <("$tool" check "$work" "$set" "$work/argyll-$set.icc")
  printf '%-9s %-22s | %8s %8s | %8s %8s\n' "$set" "ours" "$om" "$ox" "$pm" "$px"
  printf '%-9s %-22s | %8s %8s | %8s %8s\n' "$set" "colprof -qm -ag" "$aom" "$aox" "$apm" "$apx"
  printf '%-9s %-22s | %8s\n' "$set" "mean ours - colprof" "$(echo "$om - $aom" | bc -l | xargs printf '%.3f')"
  case $set in short) tm=0.5; tx=1.5 ;; *) tm=0.3; tx=1.0 ;; esac
  if [ "$(echo "$om > $tm || $ox > $tx || $om > $aom + 0.1" | bc -l)" = 1 ]; then
    echo "  target missed: mean <= $tm, max <= $tx, mean <= colprof's + 0.1"; status=1
  fi
done
echo
printf '%-9s %8s %10s %14s %14s %8s\n' set patches "wizard s" "measure ms" "picture ms" ratio
for set in short extended; do
  [ -n "${timing[$set]:-}" ] || continue
  read -r name n secs measure picture <<< "${timing[$set]}"
  ratio=$(echo "$measure / $picture" | bc -l)
  printf '%-9s %8s %10.3f %14.3f %14.3f %8.2f\n' "$name" "$n" "$secs" "$(echo "$measure * 1000" | bc -l)" \
    "$(echo "$picture * 1000" | bc -l)" "$ratio"
  if [ "$(echo "$ratio > 3" | bc -l)" = 1 ]; then echo "  target missed: a measurement within 3x of a picture"; status=1; fi
done
exit $status
