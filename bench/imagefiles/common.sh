# Shared helpers of the image-file comparison scripts (sourced).
# measure CMD...: runs the command, prints "<wall seconds> <peak RSS MiB>".
measure() {
  local out
  out=$( { /usr/bin/time -f "TIME %e %M" "$@" >/dev/null 2>"$work/err.txt"; } 2>&1; cat "$work/err.txt" | grep '^TIME' | tail -1)
  if [ -z "$out" ]; then echo "nan nan"; return; fi
  awk '{ printf "%.2f %.1f\n", $2, $3 / 1024 }' <<<"$out"
}
# best3 CMD...: the fastest of three runs (the peak RSS of that run).
best3() {
  local best="" line
  for _ in 1 2 3; do
    line=$(measure "$@")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }'; }
