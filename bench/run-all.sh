#!/usr/bin/env bash
# Runs every benchmark executable and every comparison script. Usage: run-all.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
status=0
for exe in "$build"/bin/bench/*; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" --benchmark_min_time=0.2 || status=1
done
for script in "$here"/*/*.sh; do
  [ -f "$script" ] || continue
  echo "== $(basename "$script")"
  bash "$script" "$build" || status=1
done
exit $status
