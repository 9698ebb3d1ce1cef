#!/bin/sh
# Runs the system object's script test twice against one private configuration: a first
# process on an empty configuration, then a second one that must see what the first set.
# Afterwards no temporary file of either may be left, while another program's file is kept.
# usage: kexsystem_run.sh KEXHOST SCRIPT
set -eu
kexhost=$1
script=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kexsystem-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tmp" "$scratch/config"
export TMPDIR="$scratch/tmp" KEX_CONFIG_DIR="$scratch/config"
: > "$TMPDIR/KEXforeign"    # another program's file with the library's prefix
"$kexhost" "$script" fresh
"$kexhost" "$script" restart
left=$(cd "$TMPDIR" && ls)
if [ "$left" != "KEXforeign" ]; then
    echo "FAIL: left in TMPDIR: $left" >&2
    exit 1
fi
grep -q '^ImageCount=3$' "$KEX_CONFIG_DIR/KEX32.INI"
