#!/usr/bin/env bash
# The comparison with `colprof -qm` over several draws of the synthetic targets (other jitter and
# noise, same layouts), checked against the targets we hold ourselves to: fit and held-out mean
# no worse than colprof's, every maximum within 1.5x of colprof's (dE76 and dE2000), with
# INTENT "RELATIVE" and 17^3 tables on both sides.
# Usage: compare-seeds.sh BUILD_DIR [SEED ...]   (default seeds 0 1 2 3; 0 is compare-argyll.sh's)
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
seeds=("$@")
[ ${#seeds[@]} -gt 0 ] || seeds=(0 1 2 3)
tool="$build/bin/engine_compare"
if [ ! -x "$tool" ]; then echo "engine_compare not built"; exit 0; fi
if ! command -v colprof > /dev/null; then echo "colprof (argyll) not installed: skipped"; exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'PRESET\nINTENT "RELATIVE"\n' > rel.preset
printf '%-4s %-6s %-7s | %-29s | %-29s | %-29s\n' seed set profile "fit dE76 / dE00 mean max" \
  "held-out dE76 / dE00" "grid dE76 / dE00"
misses=0
for seed in "${seeds[@]}"; do
  export KEX_COMPARE_SEED=$seed
  "$tool" gen . > /dev/null || exit 1
  for set in large small; do
    "$tool" build . "$set" ours.icc rel.preset > /dev/null || { echo "our build failed on $set"; exit 1; }
    cp "$set.ti3" "argyll-$set.ti3"
    colprof -qm -O "argyll-$set.icc" "argyll-$set" > /dev/null 2>&1 || { echo "colprof failed on $set"; exit 1; }
    "$tool" eval ours.icc . "$set" > ours.txt || exit 1
    "$tool" eval "argyll-$set.icc" . "$set" > argyll.txt || exit 1
    for who in ours argyll; do
      printf '%-4s %-6s %-7s' "$seed" "$set" "$who"
      awk '{ printf " | %6.2f %5.2f / %5.2f %5.2f", $2, $3, $4, $5 } END { printf "\n" }' "$who.txt"
    done
    # Which targets this draw misses (fields: mean76 max76 mean00 max00).
    paste ours.txt argyll.txt | awk -v seed="$seed" -v set="$set" '
      { k = $1; m76 = $2 / $7; x76 = $3 / $8; m00 = $4 / $9; x00 = $5 / $10
        if ((k == "fit" || k == "heldout") && $2 > $7 + 0.005) printf "  missed: %s %s %s mean dE76 %.2f > %.2f\n", seed, set, k, $2, $7
        if ((k == "fit" || k == "heldout") && $4 > $9 + 0.005) printf "  missed: %s %s %s mean dE2000 %.2f > %.2f\n", seed, set, k, $4, $9
        if (x76 > 1.5) printf "  missed: %s %s %s max dE76 %.2f = %.2fx colprof\n", seed, set, k, $3, x76
        if (x00 > 1.5) printf "  missed: %s %s %s max dE2000 %.2f = %.2fx colprof\n", seed, set, k, $5, x00 }' | tee -a misses.txt
  done
done
echo
echo "targets missed: $(grep -c missed misses.txt 2> /dev/null || echo 0) of $(( ${#seeds[@]} * 2 * 3 * 4 - ${#seeds[@]} * 2 * 2 )) checks"
