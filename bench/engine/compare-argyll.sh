#!/usr/bin/env bash
# Our scanner profiles side by side with ArgyllCMS's `colprof -qm` on the same synthetic data
# (a known RGB device with a nonlinearity and Lab noise of 0.25; see tests/engine/synthetic.h).
# Prints mean / max dE76 and dE2000 on the patches used (fit, against the noisy measurements),
# on 150 held-out patches and on an 11^3 grid (both against the device's true colour), the build
# times, profcheck's and our checker's view of the same profiles, and for our tables the error by
# the source of their grid nodes.
# Usage: compare-argyll.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bin/engine_compare"
kex="$build/bin/kex"
if [ ! -x "$tool" ]; then echo "engine_compare not built"; exit 0; fi
if ! command -v colprof > /dev/null; then echo "colprof (argyll) not installed: skipped"; exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$tool" gen . || exit 1
printf 'PRESET\nINTENT "RELATIVE"\n' > rel.preset
printf 'PRESET\nINTENT "RELATIVE"\nLOCALCONVERGENCE 1\n' > local.preset
printf 'PRESET\nINTENT "RELATIVE"\nLOCALCONVERGENCE 1\nCLUTPOINTS 33\n' > local33.preset

now() { date +%s.%N; }
status=0
printf '%-8s %-22s %9s | %-27s | %-27s | %-27s\n' set profile "build s" "fit dE76 / dE00 mean max" \
  "held-out dE76 / dE00" "grid dE76 / dE00"
for set in large small; do
  cp "$set.ti3" "argyll-$set.ti3"
  t0=$(now)
  colprof -qm -O "argyll-$set.icc" "argyll-$set" > /dev/null 2>&1 || { echo "colprof failed on $set"; status=1; continue; }
  ta=$(echo "$(now) - $t0" | bc)
  for kind in default rel local local33 argyll; do
    case $kind in
      argyll) icc="argyll-$set.icc"; secs=$ta ;;
      default) icc="ours-$set-$kind.icc"; secs=$(echo "$("$tool" build . "$set" "$icc" | awk '{print $2}') / 1000" | bc -l) ;;
      *) icc="ours-$set-$kind.icc"; secs=$(echo "$("$tool" build . "$set" "$icc" "$kind.preset" | awk '{print $2}') / 1000" | bc -l) ;;
    esac
    # Every profile we write must also be readable by ArgyllCMS.
    if [ "$kind" != argyll ]; then
      iccdump "$icc" > /dev/null 2>&1 || { echo "iccdump cannot read $icc"; status=1; }
      echo "1 1 1" | xicclu -ff -ir "$icc" > /dev/null 2>&1 || { echo "xicclu cannot use $icc"; status=1; }
    fi
    "$tool" eval "$icc" . "$set" > eval.txt || { status=1; continue; }
    row() { awk -v k="$1" '$1 == k { printf "%5.2f %5.2f / %5.2f %5.2f", $2, $3, $4, $5 }' eval.txt; }
    printf '%-8s %-22s %9.3f | %s | %s | %s\n' "$set" "$kind" "$secs" "$(row fit)" "$(row heldout)" "$(row grid)"
  done
done
echo
echo "The same profiles through ArgyllCMS's profcheck and through our checker (kex check):"
echo "dE76 mean / max, dE2000 mean / max, on the fit patches (measured), held-out and grid (true colour)"
printf '%-8s %-10s %-9s | %-23s | %-23s | %-23s\n' set profile checker fit held-out grid
pcrow() {  # profcheck: dE76 then dE2000
  local a b
  a=$(profcheck "$1" "$2" 2>/dev/null | awk -F'[=,]' '/errors/ { printf "%5.2f %5.2f", $5, $3 }')
  b=$(profcheck -k "$1" "$2" 2>/dev/null | awk -F'[=,]' '/errors/ { printf "%5.2f %5.2f", $5, $3 }')
  echo "${a:-  -     -} / ${b:-  -     -}"
}
kexrow() {
  "$kex" check --profile "$2" --measurement "$1.meas.it8" --reference "$1.ref.it8" --report r.it8 2>/dev/null |
    awk '{ printf "%5.2f %5.2f / %5.2f %5.2f", $5, $7, $14, $16 }'
}
for set in large small; do
  for kind in default rel local local33 argyll; do
    icc=$([ $kind = argyll ] && echo "argyll-$set.icc" || echo "ours-$set-$kind.icc")
    [ -f "$icc" ] || continue
    printf '%-8s %-10s %-9s | %s | %s | %s\n' "$set" "$kind" profcheck "$(pcrow "$set.ti3" "$icc")" \
      "$(pcrow heldout-true.ti3 "$icc")" "$(pcrow grid-true.ti3 "$icc")"
    if [ -x "$kex" ]; then
      printf '%-8s %-10s %-9s | %s | %s | %s\n' "$set" "$kind" "kex check" "$(kexrow "$set" "$icc")" \
        "$(kexrow heldout-true "$icc")" "$(kexrow grid-true "$icc")"
    fi
  done
done
echo
echo "Where our table's error comes from (Lab straight from the regressions, INTENT \"RELATIVE\"):"
for set in large small; do
  echo "-- $set"
  "$tool" sources . "$set" || status=1
done
exit $status
