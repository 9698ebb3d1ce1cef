#!/usr/bin/env bash
# The wrapper's overhead over the colour library: KEXPipe::ApplyCMS through KEXColorTransform
# against one cmsDoTransform call over the same 6000 x 6000 buffers (transform creation
# included on both sides), run alternately, best of seven each. Prints megapixels per second
# and the ratio per case; fails when a ratio is below 0.9. Usage: transform_ratio.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
exe="$build/bin/bench/colour_transform_bench"
[ -x "$exe" ] || { echo "no $exe"; exit 0; }
out=$("$exe" --benchmark_filter=BM_Alternating --benchmark_format=csv 2>/dev/null)
python3 - "$out" <<'PY'
import csv, io, sys
rows = list(csv.reader(io.StringIO(sys.argv[1])))
head = [h.strip('"') for h in rows[0]]
col = {h: i for i, h in enumerate(head)}
labels = {"0": "8-bit sRGB -> matrix-shaper", "1": "8-bit sRGB -> LUT CMYK", "2": "16-bit sRGB -> matrix-shaper"}
ok = True
for r in rows[1:]:
    case = r[col["name"]].split("/")[1]
    ours, lcms, ratio = (float(r[col[k]]) for k in ("ApplyCMS_MP/s", "lcms_MP/s", "ratio"))
    ok &= ratio >= 0.9
    print(f"{labels.get(case, case):32s} ApplyCMS {ours:7.1f} MP/s   cmsDoTransform {lcms:7.1f} MP/s   ratio {ratio:.3f}")
sys.exit(0 if ok else 1)
PY
