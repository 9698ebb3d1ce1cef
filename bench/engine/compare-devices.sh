#!/usr/bin/env bash
# Scanner profiles of three synthetic devices, with and without reading noise, built from the same
# 288-patch target by our engine (the polynomial regressions, FITMODEL "REGRESSION"; the smooth
# model, FITMODEL "SMOOTH"; both with INTENT "RELATIVE" and PCS "AUTO") and by ArgyllCMS's
# `colprof -qm -ax` and `colprof -qh -ax`, all looked up through Little CMS with the absolute
# intent. One table per device; each cell is dE76 mean max, dE2000 mean max:
#   fit:R   the target's patches against the readings the profile was built from
#   fit:T   the same patches against the device's true colour
#   held    1000 quasi-random device values over the whole cube (true colour)
#   i1, CMP, SG, CC   the colorimetry of ArgyllCMS's reference targets (i1_RGB_Scan_1.4.ti2,
#           CMP_Digital_Target-4.cie, ColorCheckerSG.ti2, ColorChecker.cie) inverse-simulated
#           through the device (true colour)
#   cube    a 9^3 grid over 0 ... 255, corners included (true colour)
# and the build time and peak memory of the building process (GNU time).
# Devices: usual (the engine tests'), wide (green a* below -140), tinted (a warm black of L* 3,
# strong channel mixing). The device "display" (listed by default) compares display profiles instead:
# ours against `colprof -qm -as` (shaper-matrix) and `colprof -qm -ax` (LUT) on a display with
# a raised black and unequal gammas, on 1000 quasi-random drives and on those up to 64 of 255.
# Usage: compare-devices.sh BUILD_DIR [DEVICE ...]
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
devices=("$@")
[ ${#devices[@]} -gt 0 ] || devices=(usual wide tinted display)
tool="$build/bin/engine_compare"
if [ ! -x "$tool" ]; then echo "engine_compare not built"; exit 0; fi
if ! command -v colprof > /dev/null; then echo "colprof (argyll) not installed: skipped"; exit 0; fi
if [ ! -x /usr/bin/time ]; then echo "GNU time not installed: skipped"; exit 0; fi
ref=${KEX_ARGYLL_REF:-/usr/share/color/argyll/ref}
[ -d "$ref" ] || echo "ArgyllCMS reference targets not found in $ref: those columns are empty"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'PRESET\nINTENT "RELATIVE"\nPCS "AUTO"\nFITMODEL "REGRESSION"\n' > regression.preset
printf 'PRESET\nINTENT "RELATIVE"\nPCS "AUTO"\nFITMODEL "SMOOTH"\n' > smooth.preset

status=0
cols="fit:R                   | fit:T                   | held                    | i1                      | CMP                     | SG                      | CC                      | cube"
display() {
  local dir="$work/display"
  mkdir -p "$dir"
  "$tool" gen-display "$dir" || return 1
  echo
  echo "== display: raised black, gammas 2.05 / 2.2 / 2.45 (dE76 mean max, dE2000 mean max)"
  printf '%-12s %7s %7s | %-23s | %s\n' profile "build s" "peak MB" "held" "drives up to 64"
  for kind in kex colprof-as colprof-ax; do
    icc="$dir/$kind.icc"
    case $kind in
      kex) /usr/bin/time -f "%e %M" -o "$dir/$kind.time" "$tool" build-display "$dir" "$icc" x > /dev/null ||
             { echo "our display build failed"; return 1; } ;;
      *) cp "$dir/display.ti3" "$dir/$kind.ti3"
         /usr/bin/time -f "%e %M" -o "$dir/$kind.time" colprof -qm "-${kind#colprof-}" -O "$icc" "$dir/$kind" \
           > /dev/null 2>&1 || { echo "colprof failed on the display"; return 1; } ;;
    esac
    read -r secs kb < "$dir/$kind.time"
    printf '%-12s %7.2f %7.1f |%s\n' "$kind" "$secs" "$(echo "$kb / 1024" | bc -l)" "$("$tool" table-display "$icc")"
  done
}

for device in "${devices[@]}"; do
  if [ "$device" = display ]; then
    display || status=1
    continue
  fi
  for noise in 0 0.25; do
    dir="$work/$device-$noise"
    mkdir -p "$dir"
    "$tool" gen "$dir" "$device" "$noise" || { status=1; continue; }
    echo
    echo "== device $device, reading noise $noise (dE76 mean max, dE2000 mean max)"
    printf '%-12s %7s %7s | %s\n' profile "build s" "peak MB" "$cols"
    for kind in regression smooth colprof-qm colprof-qh; do
      icc="$dir/$kind.icc"
      case $kind in
        colprof-*)
          q=${kind#colprof-}
          cp "$dir/large.ti3" "$dir/$kind.ti3"
          /usr/bin/time -f "%e %M" -o "$dir/$kind.time" colprof "-$q" -ax -O "$icc" "$dir/$kind" > /dev/null 2>&1 ||
            { echo "colprof -$q failed on $device"; status=1; continue; } ;;
        *)
          /usr/bin/time -f "%e %M" -o "$dir/$kind.time" "$tool" build "$dir" large "$icc" "$kind.preset" > /dev/null ||
            { echo "our $kind build failed on $device"; status=1; continue; } ;;
      esac
      read -r secs kb < "$dir/$kind.time"
      row=$("$tool" table "$icc" "$dir" large) || { status=1; continue; }
      printf '%-12s %7.2f %7.1f |%s\n' "$kind" "$secs" "$(echo "$kb / 1024" | bc -l)" "$row"
    done
  done
done
exit $status
