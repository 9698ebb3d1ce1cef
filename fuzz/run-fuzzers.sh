#!/usr/bin/env bash
# Replays each fuzz target's corpus, then fuzzes it for a bounded time.
# Usage: run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$(cd "${1:-build-fuzz}" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
targets=("$build"/bin/fuzz/*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz targets built"
  exit 0
fi
# Undefined behaviour fails the run, as a crash does, with where it happened.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# The targets fuzz side by side (each libFuzzer process is single-threaded), so the run takes
# about SECONDS whatever the number of targets; their reports follow in order.
run_one() {
  local exe=$1 name work crashes short
  name=$(basename "$exe")
  work=$(mktemp -d)
  local dirs=("$work")
  [ -d "$here/corpus/$name" ] && dirs+=("$here/corpus/$name")
  # The image readers' reproducers are kept by format (corpus/tiff for image_tiff).
  short=${name#image_}
  [ "$short" != "$name" ] && [ -d "$here/corpus/$short" ] && dirs+=("$here/corpus/$short")
  [ -d "$build/fuzz-seeds/$name" ] && dirs+=("$build/fuzz-seeds/$name")
  echo "== $name: replaying ${#dirs[@]} corpus folders, then fuzzing ${seconds}s"
  # New inputs go to the scratch folder first in the list; checked-in seeds stay as they are.
  # A crashing input is kept in $build/fuzz-crashes/ and the end of the report is shown.
  crashes="$build/fuzz-crashes/$name"
  mkdir -p "$crashes"
  local rc=0
  "$exe" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "${dirs[@]}" >"$work.log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    tail -n 80 "$work.log"
    echo "run-fuzzers: $name failed; inputs in $crashes"
  else
    tail -n 8 "$work.log"
  fi
  rm -f "$work.log"
  rm -rf "$work"
  return $rc
}

reports=$(mktemp -d)
pids=()
for exe in "${targets[@]}"; do
  run_one "$exe" >"$reports/$(basename "$exe").txt" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$reports/$(basename "${targets[$i]}").txt"
done
rm -rf "$reports"
exit $status
