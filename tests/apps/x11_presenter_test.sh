#!/usr/bin/env bash
# The X11 presenter on a private Xvfb display: a FORM window shown by a kexhost script appears on
# the X screen as kexhost.snapshot has it, an xdotool click and drag reach it as mouse messages, a
# key reaches it, and closing the X window without a window manager gives WM_CLOSE and ends
# kexhost.run(); a size given from outside resizes it between WM_ENTERSIZEMOVE and WM_EXITSIZEMOVE.
# Without Xvfb, xdotool or xwd the test is skipped (exit 77), except under CI=true
# where it fails.
# Usage: x11_presenter_test.sh KEXHOST LIBRARY SCRIPT
set -uo pipefail
host=$1 library=$2 script=$3
missing=
for tool in Xvfb xdotool xwd convert compare; do
  command -v "$tool" > /dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  if [ "${CI:-}" = true ]; then
    echo "x11_presenter_test: FAILED: missing:$missing (xvfb, xdotool, x11-apps, imagemagick)" >&2
    exit 1
  fi
  echo "x11_presenter_test: skipped: missing:$missing"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kex-x11-test-XXXXXX") || exit 1
xvfb_pid= host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2> /dev/null; wait "$host_pid" 2> /dev/null; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2> /dev/null; wait "$xvfb_pid" 2> /dev/null; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "x11_presenter_test: FAILED: $*" >&2
  [ -f "$scratch/host.err" ] && sed 's/^/  kexhost: /' "$scratch/host.err" >&2
  exit 1
}
# Waits up to about 10 s for a file to appear.
await() {
  for _ in $(seq 100); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
mkdir -p "$scratch/shared" "$scratch/tmp" "$scratch/config" "$scratch/color" "$scratch/work"

# A display that cannot be opened: one line on standard error, and the script runs headless.
(cd "$scratch/work" && TMPDIR=$scratch/tmp KEX_CONFIG_DIR=$scratch/config KEX_COLOR_DIR=$scratch/color \
  DISPLAY=:64999 KEX_HEADLESS= "$host" --library "$library" \
  -e 'assert(kexhost.presented() == false, "a presenter without a display")') \
  > /dev/null 2> "$scratch/nodisplay.err" || fail "kexhost with a display that cannot be opened: $(cat "$scratch/nodisplay.err")"
[ "$(cat "$scratch/nodisplay.err")" = 'kexhost: cannot open the X display ":64999"; running headless' ] \
  || fail "not one line about the display: $(cat "$scratch/nodisplay.err")"

# A display of our own: Xvfb writes its number to the file on descriptor 3 when it is ready.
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

(cd "$scratch/work" && TMPDIR=$scratch/tmp KEX_CONFIG_DIR=$scratch/config KEX_COLOR_DIR=$scratch/color \
  exec "$host" --library "$library" "$script" "$scratch/shared") > "$scratch/host.out" 2> "$scratch/host.err" &
host_pid=$!
await "$scratch/shared/ready" || fail "the script did not show its window"

# The window on the X screen.
wid=$(xdotool search --name '^KEX presenter test$' | head -n 1)
[ -n "$wid" ] || fail "no X window titled \"KEX presenter test\""
eval "$(xdotool getwindowgeometry --shell "$wid")"
[ "$WIDTH" = 320 ] && [ "$HEIGHT" = 200 ] || fail "the X window is ${WIDTH}x$HEIGHT, not 320x200"

# What the screen shows in the window's area is the window's picture.
xwd -root -silent > "$scratch/root.xwd" || fail "xwd -root"
convert "xwd:$scratch/root.xwd" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$scratch/screen.png" \
  || fail "cannot crop the screen dump"
differ=$(compare -metric AE "$scratch/screen.png" "$scratch/shared/form.png" null: 2>&1)
[ "$differ" = 0 ] || fail "the screen differs from kexhost.snapshot in $differ pixels"

# A click, a drag with the left button, a key; then a close without a window manager.
xdotool mousemove --window "$wid" 30 40 click 1
xdotool mousemove --window "$wid" 50 60 mousedown 1 mousemove --window "$wid" 90 100 mouseup 1
xdotool key a
sleep 0.3
# A size from outside (as a window manager gives a user's resize): one framed resize.
xdotool windowsize "$wid" 400 300
sleep 0.6
xdotool windowclose "$wid"

for _ in $(seq 100); do
  kill -0 "$host_pid" 2> /dev/null || break
  sleep 0.1
done
kill -0 "$host_pid" 2> /dev/null && fail "kexhost.run() did not return after the close"
wait "$host_pid"
rc=$?
host_pid=
[ "$rc" = 0 ] || fail "kexhost exited with $rc"
got=$scratch/shared/messages
[ -f "$got" ] || fail "the script recorded nothing"

# The messages FORM received, in order (MK_LBUTTON is 1).
expect=(
  "closed true"
  "WM_LBUTTONDOWN 30 40 1 0"
  "WM_LBUTTONUP 30 40 0 0"
  "WM_LBUTTONDOWN 50 60 1 0"
  "WM_MOUSEMOVE 90 100 1 0"
  "WM_LBUTTONUP 90 100 0 0"
  "WM_KEYDOWN 0 0 0 65"
  "WM_CHAR 0 0 0 97"
  "WM_KEYUP 0 0 0 65"
  "WM_ENTERSIZEMOVE 0 0 0 0"
  "WM_SIZE 400 300 0 0"
  "WM_EXITSIZEMOVE 0 0 0 0"
  "WM_CLOSE 0 0 0 0"
)
mapfile -t lines < "$got"
if [ "${lines[*]}" != "${expect[*]}" ]; then
  echo "expected:" >&2
  printf '  %s\n' "${expect[@]}" >&2
  echo "got:" >&2
  printf '  %s\n' "${lines[@]}" >&2
  fail "the window did not receive the input as given"
fi
echo "x11_presenter_test: passed (display :$number)"
