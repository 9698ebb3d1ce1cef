#!/usr/bin/env bash
# Filling a profile combo from 500 profiles beside a bare lcms2 loop over the same files, in one
# run, best of seven each: prints both times and the ratio; fails when the combo takes more than
# 1.5 times as long. Usage: profile-combo.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
exe="$build/bin/bench/colour_combo_bench"
[ -x "$exe" ] || { echo "no $exe"; exit 0; }
out=$("$exe" --benchmark_format=csv 2>/dev/null)
python3 - "$out" <<'PY'
import csv, io, sys
rows = list(csv.reader(io.StringIO(sys.argv[1])))
head = [h.strip('"') for h in rows[0]]
col = {h: i for i, h in enumerate(head)}
r = rows[1]
if r[col["error_occurred"]] == "true":
    print("profile combo:", r[col["error_message"]])
    sys.exit(1)
ours, lcms, ratio = (float(r[col[k]]) for k in ("combo_ms", "lcms_ms", "ratio"))
listed, bare = int(float(r[col["listed"]])), int(float(r[col["bare_listed"]]))
print(f"500 profiles: KEXSelectProfileCombo::Fill {ours:.2f} ms ({listed} items)   "
      f"bare lcms2 loop {lcms:.2f} ms ({bare} matches)   ratio {ratio:.2f} (limit 1.5)")
sys.exit(0 if ratio <= 1.5 else 1)
PY
