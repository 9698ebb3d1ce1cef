#!/usr/bin/env bash
# The wrapper's overhead over the colour library: KEXPipe::ApplyCMS through KEXColorTransform
# against one cmsDoTransform call over the same 6000 x 6000 buffers (transform creation
# included on both sides). Prints megapixels per second and the ratio per case; fails when a
# ratio is below 0.9. Usage: transform_ratio.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
exe="$build/bin/bench/colour_transform_bench"
[ -x "$exe" ] || { echo "no $exe"; exit 0; }
# Best of five runs per case: other work on the machine only ever slows a run down.
out=$("$exe" --benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_format=csv 2>/dev/null)
python3 - "$out" <<'PY'
import csv, io, sys
rows = list(csv.reader(io.StringIO(sys.argv[1])))
head = rows[0]
name_i, mp_i = head.index("name"), head.index('"MP/s"') if '"MP/s"' in head else head.index("MP/s")
rate = {}
for r in rows[1:]:
    if len(r) > mp_i and r[mp_i] and not r[name_i].endswith(("_mean", "_median", "_stddev", "_cv")):
        rate[r[name_i]] = max(rate.get(r[name_i], 0.0), float(r[mp_i]))
labels = {"0": "8-bit sRGB -> matrix-shaper", "1": "8-bit sRGB -> LUT CMYK", "2": "16-bit sRGB -> matrix-shaper"}
ok = True
for case, label in labels.items():
    ours = rate.get(f"BM_ApplyCMS/{case}/real_time")
    lcms = rate.get(f"BM_DirectLcms/{case}/real_time")
    if ours is None or lcms is None:
        continue
    ratio = ours / lcms
    ok &= ratio >= 0.9
    print(f"{label:32s} ApplyCMS {ours:7.1f} MP/s   cmsDoTransform {lcms:7.1f} MP/s   ratio {ratio:.3f}")
    rows = rate.get(f"BM_ApplyCMSRows/{case}/real_time")
    if rows is not None:
        print(f"{'':32s} row path (file-mapped pipes) {rows:7.1f} MP/s   ratio {rows / lcms:.3f}")
sys.exit(0 if ok else 1)
PY
