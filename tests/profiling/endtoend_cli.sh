#!/usr/bin/env bash
# The scanner's road on the command line: a scan of the virtual scanner's chart, `kex pick` with
# the chart's template (the tool's first grid), `kex profile scanner` against the chart's
# reference and `kex check`, whose mean dE76 stays within a tolerance of the baseline run's.
# Usage: endtoend_cli.sh KEX KEX_CHARTSCAN EXAMPLES_DATA
set -uo pipefail
kex=$1 scan=$2 data=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kex-e2e-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch KEX_CONFIG_DIR=$scratch KEX_COLOR_DIR=$scratch
baseline=0.13 tolerance=0.03
fail() { echo "FAIL: $*"; exit 1; }

"$scan" scan --noise 2 --seed 7 "$scratch/scan.tif" > "$scratch/corners.txt" || fail "the scan"
out=$("$kex" pick --template "$data/synthetic-target.itx" "$scratch/scan.tif" -o "$scratch/m.it8" \
  --picture "$scratch/grid.png") || fail "kex pick: $out"
[[ "$out" == *"Patches taken: 290 of 290"* && "$out" == *"All seems ok."* ]] || fail "kex pick said: $out"
[ -s "$scratch/grid.png" ] || fail "no picture of the grid"
out=$("$scan" compare "$scratch/m.it8") || fail "picked against exact: $out"
echo "picked against exact: $out"
"$kex" profile scanner --measurement "$scratch/m.it8" --reference "$data/synthetic-target.it8" \
  --preset "$data/../presets/colorimetric.preset" -o "$scratch/s.icc" > "$scratch/profile.txt" 2>&1 || fail "kex profile scanner: $(cat "$scratch/profile.txt")"
out=$("$kex" check --profile "$scratch/s.icc" --measurement "$scratch/m.it8" \
  --reference "$data/synthetic-target.it8" --report "$scratch/r.it8" --picture "$scratch/map.png") ||
  fail "kex check: $out"
echo "$out"
mean=$(echo "$out" | awk '/patches: dE76 mean/ { print $5; exit }')
[ -n "$mean" ] || fail "no mean in: $out"
awk -v m="$mean" -v b="$baseline" -v t="$tolerance" 'BEGIN { d = m - b; if (d < 0) d = -d; exit !(d <= t) }' ||
  fail "mean dE76 $mean is not within $tolerance of the baseline $baseline"
# A scan the grid misses (the chart's corners of a turned scan, the grid left upright): nothing written.
"$scan" scan --rotation 8 --noise 2 "$scratch/turned.tif" > /dev/null || fail "the turned scan"
if "$kex" pick --template "$data/synthetic-target.itx" "$scratch/turned.tif" -o "$scratch/t.it8" > /dev/null 2>&1; then
  fail "kex pick took a grid that misses the patches"
fi
[ ! -e "$scratch/t.it8" ] || fail "a measurement was written for a misplaced grid"
echo "ok: mean dE76 $mean (baseline $baseline)"
