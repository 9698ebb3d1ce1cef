#!/usr/bin/env bash
# `kex view` on a private Xvfb display: a chart TIFF with an embedded profile and a monitor profile
# set (ColorMethod 2) is shown as `kex view --snapshot` has it; an xdotool drag with the hand tool
# moves the chart's patch by the drag; 0 and f show it at natural size and fitted; `q` ends the
# program with status 0.
# Without Xvfb, xdotool, xwd or ImageMagick the test is skipped (exit 77), except under CI=true
# where it fails.
# Usage: kex_view_x11_test.sh KEX
set -uo pipefail
kex=$1
missing=
for tool in Xvfb xdotool xwd convert compare python3; do
  command -v "$tool" > /dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  if [ "${CI:-}" = true ]; then
    echo "kex_view_x11_test: FAILED: missing:$missing (xvfb, xdotool, x11-apps, imagemagick)" >&2
    exit 1
  fi
  echo "kex_view_x11_test: skipped: missing:$missing"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kex-view-x11-XXXXXX") || exit 1
xvfb_pid= view_pid=
cleanup() {
  if [ -n "$view_pid" ]; then kill "$view_pid" 2> /dev/null; wait "$view_pid" 2> /dev/null; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2> /dev/null; wait "$xvfb_pid" 2> /dev/null; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "kex_view_x11_test: FAILED: $*" >&2
  [ -f "$scratch/view.err" ] && grep -v 'TileCache\|LoadViewPort' "$scratch/view.err" | sed 's/^/  kex: /' >&2
  exit 1
}
mkdir -p "$scratch/tmp" "$scratch/config" "$scratch/color"
export TMPDIR=$scratch/tmp KEX_CONFIG_DIR=$scratch/config KEX_COLOR_DIR=$scratch/color
cd "$scratch" || exit 1

# The chart: 200 x 150 grey with a blue 40 x 30 patch at (80, 60), given the built-in sRGB profile.
python3 - "$scratch/plain.tif" << 'PY'
import struct, sys
w, h = 200, 150
rows = []
for y in range(h):
    rows.append(b"".join(b"\x14\x28\xdc" if 80 <= x < 120 and 60 <= y < 90 else b"\x80\x80\x80" for x in range(w)))
data = b"".join(rows)
out = bytearray(b"II*\x00\x00\x00\x00\x00") + data
bps = len(out); out += struct.pack("<HHH", 8, 8, 8)
ifd = len(out)
e = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, bps), (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, 8),
     (277, 3, 1, 3), (278, 4, 1, h), (279, 4, 1, len(data)), (284, 3, 1, 1)]
out += struct.pack("<H", len(e))
for t, ty, n, v in e:
    out += struct.pack("<HHIHH", t, ty, n, v, 0) if ty == 3 and n == 1 else struct.pack("<HHII", t, ty, n, v)
out += b"\x00\x00\x00\x00"
struct.pack_into("<I", out, 4, ifd)
open(sys.argv[1], "wb").write(out)
PY
"$kex" convert plain.tif chart.tif --output-profile sRGB --compression none > /dev/null 2>&1 \
  || fail "cannot make the chart"
# A calibrated monitor described by white point, primaries and gammas; natural size, no autoadjust.
cat > "$scratch/config/KEX32.INI" << 'INI'
[/sys/desktop]
autoadjust=0

[/sys/dev/monitor/default]
Calibrated=1
ColorMethod=2
INI

KEX_HEADLESS=1 "$kex" view chart.tif --size 400x300 --snapshot "$scratch/snapshot.png" > /dev/null 2>&1 \
  || fail "kex view --snapshot"

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3> "$scratch/display" 2> "$scratch/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb_pid" 2> /dev/null || break
  sleep 0.1
done
number=$(tr -dc '0-9' < "$scratch/display")
[ -n "$number" ] || fail "Xvfb did not start: $(head -c 500 "$scratch/xvfb.err")"
export DISPLAY=:$number
unset KEX_HEADLESS

"$kex" view chart.tif --size 400x300 > "$scratch/view.out" 2> "$scratch/view.err" &
view_pid=$!
wid=
for _ in $(seq 100); do
  wid=$(xdotool search --name '^kex view - chart.tif$' 2> /dev/null | head -n 1)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || fail "no X window titled \"kex view - chart.tif\""
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$wid")"
[ "$WIDTH" = 400 ] && [ "$HEIGHT" = 300 ] || fail "the X window is ${WIDTH}x$HEIGHT, not 400x300"

# The screen over the window is the snapshot, pixel for pixel: no second conversion.
screen() {
  xwd -root -silent > "$scratch/root.xwd" || fail "xwd -root"
  convert "xwd:$scratch/root.xwd" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$scratch/$1" \
    || fail "cannot crop the screen dump"
}
screen screen.png
differ=$(compare -metric AE "$scratch/screen.png" "$scratch/snapshot.png" null: 2>&1)
[ "$differ" = 0 ] || fail "the screen differs from kex view --snapshot in $differ pixels"

# The patch's top-left corner on screen: the first blue pixel of a PPM dump.
corner() {
  convert "$scratch/$1" "$scratch/corner.ppm" || fail "cannot read $1"
  python3 - "$scratch/corner.ppm" << 'PY'
import sys
data = open(sys.argv[1], "rb").read()
# The header: magic, width, height, maximum, each after white space, comments skipped.
fields, i = [], 0
while len(fields) < 4:
    while data[i:i + 1].isspace():
        i += 1
    if data[i:i + 1] == b"#":
        i = data.index(b"\n", i) + 1
        continue
    j = i
    while not data[j:j + 1].isspace():
        j += 1
    fields.append(data[i:j])
    i = j
w, h = int(fields[1]), int(fields[2])
pix = data[i + 1:]
for y in range(h):
    for x in range(w):
        i = 3 * (y * w + x)
        if pix[i + 2] > 120 and pix[i + 2] - pix[i] > 80:
            print(x, y)
            sys.exit(0)
print("none")
PY
}
before=$(corner screen.png)
[ "$before" = "80 210" ] || fail "the patch starts at $before, not at 80 210 (natural size, bottom left)"

# The hand tool, a drag of (+60, -40).
xdotool key --window "$wid" h 2> /dev/null
sleep 0.3
xdotool mousemove --window "$wid" 50 250 mousedown 1
sleep 0.1
xdotool mousemove --window "$wid" 80 230
sleep 0.1
xdotool mousemove --window "$wid" 110 210
sleep 0.1
xdotool mouseup 1
sleep 0.5
screen dragged.png
after=$(corner dragged.png)
[ "$after" = "140 170" ] || fail "after the drag the patch starts at $after, not at 140 170"

# 0: natural size again, the page back at the bottom left; f: fitted to the window (twice the
# chart's size, the patch at twice its place).
xdotool key --window "$wid" 0 2> /dev/null
sleep 0.5
screen natural.png
[ "$(corner natural.png)" = "80 210" ] || fail "after 0 the patch starts at $(corner natural.png), not at 80 210"
xdotool key --window "$wid" f 2> /dev/null
sleep 0.5
screen fitted.png
[ "$(corner fitted.png)" = "160 120" ] || fail "after f the patch starts at $(corner fitted.png), not at 160 120"

xdotool key --window "$wid" q 2> /dev/null
for _ in $(seq 50); do
  kill -0 "$view_pid" 2> /dev/null || break
  sleep 0.1
done
if kill -0 "$view_pid" 2> /dev/null; then fail "q did not end kex view"; fi
wait "$view_pid"
status=$?
view_pid=
[ "$status" = 0 ] || fail "kex view ended with status $status"
echo "kex_view_x11_test: ok"
