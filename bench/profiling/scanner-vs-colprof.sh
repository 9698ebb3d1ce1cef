#!/usr/bin/env bash
# The scanner's road end to end: the virtual scanner's chart (A4 at 300 dpi, pixel noise sigma 2
# of 255) scanned upright, turned 3 degrees and keystoned, `kex pick` over each scan (the tool's
# first grid on the upright one, the scan's own corners on the others), `kex profile scanner`
# (INTENT RELATIVE, 17^3; its smooth table model and the engine's default regressions) and
# `kex check`; beside them the exact device values the scanner gave the patches (no picker).
# Columns: the picked values against the exact ones (RGB, mean / max of
# every channel), the fit (the profile on the chart's own patches, dE76 and dE2000 mean / max),
# the engine's held-out set (150 colours of the same device, against their true colour) and
# ArgyllCMS's `colprof -qm -ax` built from the same picked sheet, checked the same two ways.
# Then one take of the 290 patches against one read of the scan's rows.
# Usage: scanner-vs-colprof.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
data=$(cd "$here/../../examples/data" && pwd)
kex=$build/bin/kex scan=$build/bin/kex_chartscan synth=$build/bin/engine_compare
for tool in "$kex" "$scan" "$synth"; do
  [ -x "$tool" ] || { echo "$(basename "$tool") not built: skipped"; exit 0; }
done
have_colprof=1
command -v colprof > /dev/null || { have_colprof=0; echo "colprof (argyll) not installed: its columns are left out"; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-scanbench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export KEX_CONFIG_DIR=$work KEX_COLOR_DIR=$work
cd "$work" || exit 1
itx=$data/synthetic-target.itx ref=$data/synthetic-target.it8
printf 'PRESET\nINTENT "RELATIVE"\nCLUTPOINTS 17\n' > bench.preset
mkdir -p synth && "$synth" gen synth > /dev/null || { echo "engine_compare gen failed"; exit 1; }
"$scan" exact exact.it8 || exit 1

# "mean76 max76 mean2000 max2000" of a profile on a measurement and a reference.
check() {
  "$kex" check --profile "$1" --measurement "$2" --reference "$3" --report r.it8 2> /dev/null |
    awk '/patches: dE76 mean/ { print $5, $7, $14, $16; exit }'
}
fmt() { [ -n "$1" ] && printf '%5.2f %5.2f' $1 || printf '%5s %5s' - -; }

status=0
printf '%-11s | %-13s | %-11s | %-11s | %-11s | %-11s | %-11s | %-11s\n' "" "picked-exact" "fit dE76" \
  "fit dE2000" "held dE76" "held dE2000" "colprof fit" "colprof held"
printf '%-11s | %-13s | %-11s | %-11s | %-11s | %-11s | %-11s | %-11s\n' scan "mean   max" "mean  max" \
  "mean  max" "mean  max" "mean  max" "dE76 mean/max" "dE76 mean/max"
declare -A fit76
for case in upright rotated keystoned exact; do
  args=()
  case $case in
    upright) args=() ;;
    rotated) args=(--rotation 3) ;;
    keystoned) args=(--keystone 0.04) ;;
  esac
  if [ "$case" = exact ]; then
    cp exact.it8 m.it8
  else
    corners=$("$scan" scan --width 2480 --height 3508 --noise 2 --seed 11 "${args[@]}" scan.tif) ||
      { echo "$case: the scan failed"; status=1; continue; }
    [ "$case" = upright ] && pick=() || pick=(--corners "$corners")
    if ! "$kex" pick --template "$itx" "${pick[@]}" scan.tif -o m.it8 > pick.txt 2>&1; then
      echo "$case: kex pick failed: $(cat pick.txt)"
      status=1
      continue
    fi
  fi
  picked=$("$scan" compare m.it8 | awk '{ printf "%6.3f %6.3f", $4, $6 }')
  cf="" ch=""
  if [ $have_colprof = 1 ]; then
    "$scan" ti3 m.it8 "$ref" argyll.ti3 &&
      colprof -qm -ax -O argyll.icc argyll > colprof.txt 2>&1 && {
      read -r a76 A76 _ _ <<< "$(check argyll.icc m.it8 "$ref")"
      read -r b76 B76 _ _ <<< "$(check argyll.icc synth/heldout-true.meas.it8 synth/heldout-true.ref.it8)"
      cf="$a76 $A76" ch="$b76 $B76"
    }
  fi
  # `kex profile scanner`'s table model (smooth) and the polynomial regressions the engine's
  # entry points (and so the scanner profiler dialog) keep as their default.
  for fit in smooth regression; do
    if ! "$kex" profile scanner --measurement m.it8 --reference "$ref" --preset bench.preset --fit $fit \
      -o s.icc > profile.txt 2>&1; then
      echo "$case: kex profile scanner --fit $fit failed: $(tail -3 profile.txt)"
      status=1
      continue
    fi
    read -r f76 F76 f00 F00 <<< "$(check s.icc m.it8 "$ref")"
    read -r h76 H76 h00 H00 <<< "$(check s.icc synth/heldout-true.meas.it8 synth/heldout-true.ref.it8)"
    fit76[$case.$fit]=$f76
    label="$case"
    [ $fit = regression ] && label=" regression" picked="" cf="" ch=""
    printf '%-11s | %-13s | %s | %s | %s | %s | %s | %s\n' "$label" "$picked" "$(fmt "$f76 $F76")" \
      "$(fmt "$f00 $F00")" "$(fmt "$h76 $H76")" "$(fmt "$h00 $H00")" "$(fmt "$cf")" "$(fmt "$ch")"
    # The targets: picked within 0.15 / 0.6 of exact, fit dE76 mean <= 0.6 and max <= 2.0.
    if [ -n "$picked" ] && [ "$case" != exact ]; then
      awk -v p="$picked" 'BEGIN { split(p, v, " "); exit !(v[1] <= 0.15 && v[2] <= 0.6) }' ||
        { echo "  $case: picked values beyond 0.15 / 0.6 of exact"; status=1; }
    fi
    awk -v m="$f76" -v x="$F76" 'BEGIN { exit !(m <= 0.6 && x <= 2.0) }' ||
      { echo "  $case ($fit): fit dE76 beyond 0.6 / 2.0"; status=1; }
  done
done
for key in rotated.smooth keystoned.smooth rotated.regression keystoned.regression; do
  up=upright.${key#*.}
  [ -n "${fit76[$key]:-}" ] && [ -n "${fit76[$up]:-}" ] || continue
  awk -v a="${fit76[$key]}" -v b="${fit76[$up]}" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= 0.05) }' ||
    { echo "  $key: fit dE76 mean ${fit76[$key]} not within 0.05 of upright's ${fit76[$up]}"; status=1; }
done
echo "targets: picked - exact <= 0.15 / 0.6; fit dE76 <= 0.6 / 2.0; rotated, keystoned within 0.05 mean of upright"

echo
echo "One take of the 290 patches against one read of the scan's rows (best of 5; target: within 2x):"
corners=$("$scan" scan --width 2480 --height 3508 --noise 2 --seed 11 scan.tif) &&
  line=$("$scan" time "$itx" "$corners" scan.tif 5 2> /dev/null) || { echo "timing failed"; exit 1; }
echo "  $line"
ratio=$(echo "$line" | awk '{ for (i = 1; i < NF; ++i) if ($i == "ratio") print $(i + 1) }')
awk -v r="$ratio" 'BEGIN { exit !(r <= 2.0) }' || { echo "  the take is more than 2x one read"; status=1; }
exit $status
