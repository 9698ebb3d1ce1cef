#!/usr/bin/env bash
# The monitor wizard's colorimeter path on the simulated instrument (sRGB-like primaries, D65,
# 120 cd/m², gammas 2.1 / 2.2 / 2.3 with offsets, black 0.3 cd/m², noise 0.3 %), for the short
# (27) and the extended (255) patch set: our profile and ArgyllCMS's `colprof -qm -ag` on the same
# sheet, each against the display (white-relative, D50) on a 9^3 grid and on the measured
# patches (dE2000 mean / max); then one measurement (patch shown, then read) beside one composed
# picture of the full-screen calibration screen (seed 11). The instrument's noise is drawn from a
# seed, and one noisy reading of the white patch (DMIN) sets the profile's white: each seed of
# SEEDS (default 1 to 11) is run and shown, with the mean over the seeds and the worst seed.
# Usage: [SEEDS="1 2 3"] monitor-vs-colprof.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bin/monitor_accuracy"
if [ ! -x "$tool" ]; then echo "monitor_accuracy not built"; exit 0; fi
if ! command -v colprof > /dev/null; then echo "colprof (argyll) not installed: skipped"; exit 0; fi
export KEX_COLORIMETER="$build/lib/kex/kexcolorimeter.so"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
# The instrument's noise is drawn from a seed: every figure is given for each seed, then as the
# mean over the seeds and the worst seed, against the targets (on the 9^3 grid).
seeds=${SEEDS:-"1 2 3 4 5 6 7 8 9 10 11"}
printf '%-9s %4s | %-31s | %-31s | %s\n' "" "" "ours: grid / patches dE00" "colprof -qm -ag: grid / patches" ""
printf '%-9s %4s | %7s %7s %7s %7s | %7s %7s %7s %7s | %s\n' set seed mean max mean max mean max mean max target
declare -A timing
for set in short extended; do
  case $set in short) tm=0.5; tx=1.5 ;; *) tm=0.3; tx=1.0 ;; esac
  rows=()
  for seed in $seeds; do
    dir="$work/$set-$seed"
    mkdir -p "$dir"
    out=$("$tool" measure "$dir" "$set" "$seed") || { echo "the wizard failed on $set, seed $seed"; status=1; continue; }
    [ "$seed" = 11 ] || [ -z "${timing[$set]:-}" ] && timing[$set]=$out
    cp "$dir/$set.ti3" "$dir/argyll-$set.ti3"
    if ! colprof -qm -ag -O "$dir/argyll-$set.icc" "$dir/argyll-$set" > "$dir/colprof.log" 2>&1; then
      echo "colprof failed on $set, seed $seed"; status=1; continue
    fi
    read -r om ox pm px < <("$tool" check "$dir" "$set" "$dir/$set.icc")
    read -r aom aox apm apx < <("$tool" check "$dir" "$set" "$dir/argyll-$set.icc")
    verdict=met
    if [ "$(echo "$om > $tm || $ox > $tx || $om > $aom + 0.1" | bc -l)" = 1 ]; then verdict=MISSED; fi
    printf '%-9s %4s | %7s %7s %7s %7s | %7s %7s %7s %7s | %s\n' "$set" "$seed" "$om" "$ox" "$pm" "$px" \
      "$aom" "$aox" "$apm" "$apx" "$verdict"
    rows+=("$om $ox $pm $px $aom $aox $apm $apx $verdict")
  done
  [ ${#rows[@]} -gt 0 ] || continue
  printf '%s\n' "${rows[@]}" | awk -v set="$set" -v tm="$tm" -v tx="$tx" '
    { for (i = 1; i <= 8; ++i) { s[i] += $i; if (NR == 1 || $i > w[i]) w[i] = $i }
      if ($9 == "met") ++met }
    END {
      printf "%-9s %4s | %7.3f %7.3f %7.3f %7.3f | %7.3f %7.3f %7.3f %7.3f |\n", set, "mean",
        s[1] / NR, s[2] / NR, s[3] / NR, s[4] / NR, s[5] / NR, s[6] / NR, s[7] / NR, s[8] / NR
      printf "%-9s %4s | %7.3f %7.3f %7.3f %7.3f | %7.3f %7.3f %7.3f %7.3f |\n", set, "wrst",
        w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]
      printf "%-9s targets (grid mean <= %s, max <= %s, mean <= colprof + 0.1) met on %d of %d seeds;" \
        " mean over seeds %.3f vs colprof %.3f (%s)\n", set, tm, tx, met + 0, NR, s[1] / NR, s[5] / NR,
        (s[1] / NR <= tm && s[1] / NR <= s[5] / NR + 0.1) ? "mean target met" : "mean target MISSED"
      exit met == NR ? 0 : 1 }' || status=1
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
