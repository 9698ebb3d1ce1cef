#!/usr/bin/env bash
# One tile budget for the process: 500 open 4000 x 4000 tiled TIFFs (Deflate, flat tiles, small
# on disk) read in turn must stay within the budget plus 10 % of peak resident memory. Prints
# the budget, the sum of the pipes' own bounds (what separate caches would hold), the store's
# peak, VmHWM and the ratio; fails when the ratio passes 1.10.
# Usage: tile-budget.sh BUILD_DIR [FILES [SIDE [BUDGET_MIB]]]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
tool="$build/bin/kextilecache"
[ -x "$tool" ] || { echo "tile-budget: $tool not built"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kex-tilebudget.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The traces of every cache go to stderr; only the figures are wanted here.
"$tool" "${2:-500}" "${3:-4000}" "${4:-256}" "$work" 2>/dev/null
