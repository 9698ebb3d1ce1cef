#!/usr/bin/env bash
# Scans the virtual scanner's chart (examples/scan_target.lua: target.tif), builds a scanner
# profile with `kex profile scanner` and checks it, does the same from the scanned chart through
# `kex pick`, then runs every other examples/*.lua through kexhost on
# built-in defaults: a private, empty configuration, temporary and colour directory, so the demo
# needs no setup and changes nothing of the user's. The examples run in BUILD_DIR/demo (emptied
# first), where their pictures and files stay (KEX_DEMO_DIR names it for them); their paths are
# printed at the end.
# Exits non-zero if any example fails.
# Usage: examples/run-demo.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:-build}" && pwd) || exit 2
here=$(cd "$(dirname "$0")" && pwd)
host=$build/bin/kexhost
library=$build/lib/libkexsys.so
if [ ! -x "$host" ] || [ ! -e "$library" ]; then
  echo "run-demo: build first (no $host or $library)" >&2
  exit 2
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kex-demo-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config" "$scratch/tmp" "$scratch/color"
export KEX_CONFIG_DIR=$scratch/config TMPDIR=$scratch/tmp KEX_COLOR_DIR=$scratch/color
# The demo runs headless even on a display: its pictures are the files it leaves.
export KEX_HEADLESS=1
# It never prints to a real printer: no cupsd is reached (a socket that does not exist), no user
# lpoptions are read, and "KEX PDF" keeps its documents in the demo directory.
mkdir -p "$scratch/home"
export CUPS_SERVER=$scratch/no-cupsd.sock HOME=$scratch/home
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo" || exit 2
export KEX_DEMO_DIR=$demo KEX_PRINT_DIR=$demo/pdf
# The examples that describe their results with `kex` find it here.
export KEX_BIN=$build/bin/kex

failed=0
run_script() {
  echo "== $(basename "$1")"
  if (cd "$demo" && "$host" --library "$library" "$1"); then
    echo "-- ok"
  else
    echo "-- FAILED: $(basename "$1")"
    failed=$((failed + 1))
  fi
}
# The chart scanned first: the virtual scanner's wizard and CAPTURE leave target.tif, which the
# profiling steps below go on from.
run_script "$here/scan_target.lua"
# A scanner profile from the synthetic target in examples/data (a known device, slightly noisy
# measurements), checked against the same target; profile_check.lua then reads its report.
kex=$build/bin/kex
if [ -x "$kex" ]; then
  echo "== kex profile scanner"
  if (cd "$demo" && "$kex" profile scanner --measurement "$here/data/scanner.meas.it8" \
        --reference "$here/data/scanner.ref.it8" --preset "$here/presets/colorimetric.preset" -o scanner.icc &&
      "$kex" check --profile scanner.icc --measurement "$here/data/scanner.meas.it8" \
        --reference "$here/data/scanner.ref.it8" --report scanner-errors.it8); then
    echo "-- ok"
  else
    echo "-- FAILED: kex profile scanner"
    failed=$((failed + 1))
  fi
  # A scanned chart to a checked profile: target.tif (the virtual scanner's scan, else its chart
  # rendered at 150 dpi by kex_chartscan),
  # its patches picked with the chart's template (the picker's first grid fits an upright scan)
  # and drawn over it, the profile built from them and its error map.
  chartscan=$build/bin/kex_chartscan
  echo "== kex pick, kex profile scanner, kex check (target.tif)"
  if [ ! -e "$demo/target.tif" ] && [ -x "$chartscan" ]; then
    "$chartscan" scan --width 1240 --height 1754 --noise 2 --seed 3 "$demo/target.tif" > /dev/null
  fi
  if [ ! -e "$demo/target.tif" ]; then
    echo "-- skipped: no target.tif (kex_chartscan is not built)"
  elif (cd "$demo" && "$kex" pick --template "$here/data/synthetic-target.itx" target.tif -o target.it8 \
        --picture picker-grid.png &&
      "$kex" profile scanner --measurement target.it8 --reference "$here/data/synthetic-target.it8" \
        --preset "$here/presets/colorimetric.preset" -o target-scanner.icc > target-profile.txt &&
      "$kex" check --profile target-scanner.icc --measurement target.it8 \
        --reference "$here/data/synthetic-target.it8" --report target-errors.it8 \
        --picture scanner-errors.png --chart "$here/data/synthetic-target.itx"); then
    echo "-- ok"
  else
    echo "-- FAILED: the scanned chart"
    failed=$((failed + 1))
  fi
fi
# The patch chart printed to "KEX PDF", and its page as a picture.
if [ -x "$kex" ]; then
  echo "== kex printers; kex print"
  if (cd "$demo" && "$kex" printers && "$kex" print "$here/data/patches.tif" --printer "KEX PDF" \
        --document patches &&
      pdftoppm -png -r 72 -singlefile "$demo/pdf/patches-1.pdf" "$demo/patches-page"); then
    echo "-- ok"
  else
    echo "-- FAILED: kex print"
    failed=$((failed + 1))
  fi
fi
for script in "$here"/*.lua; do
  [ "$(basename "$script")" = scan_target.lua ] && continue
  run_script "$script"
done
echo "run-demo: pictures and files in $demo:"
find "$demo" -type f | sort | sed 's/^/  /'
if [ "$failed" -ne 0 ]; then
  echo "run-demo: $failed example(s) failed"
  exit 1
fi
echo "run-demo: all examples ran"
