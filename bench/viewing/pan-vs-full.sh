#!/usr/bin/env bash
# A 50-pixel pan step of a 1000 x 1000 view against a whole render of the same view, in copy and
# direct mode (viewing_bench): the figures and the ratio pan / full for each.
# Usage: pan-vs-full.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bench="$build/bin/bench/viewing_bench"
[ -x "$bench" ] || { echo "pan-vs-full: $bench not built"; exit 1; }
"$bench" --benchmark_format=csv --benchmark_min_time=0.3 2>/dev/null | awk -F, '
  /^"(FullRender|PanStep)\// {
    name = $1; gsub(/"/, "", name); split(name, part, "/")
    t[part[1] "/" part[2]] = $3; cases[part[2]] = 1
  }
  END {
    printf "%-16s %10s %10s %8s\n", "view", "full_ms", "pan_ms", "pan/full"
    for (c in cases)
      printf "%-16s %10.2f %10.2f %8.3f\n", c, t["FullRender/" c], t["PanStep/" c], t["PanStep/" c] / t["FullRender/" c]
  }'
