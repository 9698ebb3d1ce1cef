#!/usr/bin/env bash
# Runs one Lua test script through kexhost with private temporary, configuration and colour
# directories, so that tests never touch a user's files and can run in parallel.
# Usage: run-script.sh KEXHOST LIBRARY SCRIPT [ARGS...]
set -euo pipefail
host=$1 library=$2 script=$3
shift 3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kexhost-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tmp" "$scratch/config" "$scratch/color" "$scratch/work"
export TMPDIR=$scratch/tmp KEX_CONFIG_DIR=$scratch/config KEX_COLOR_DIR=$scratch/color
export KEX_TEST_SCRATCH=$scratch/work
# No script reaches the machine's cupsd, a printer or the user's lpoptions: the private cupsd of
# the printing tests when they give one (KEX_TEST_CUPS_SERVER), else a socket that does not exist.
mkdir -p "$scratch/home"
export CUPS_SERVER=${KEX_TEST_CUPS_SERVER:-$scratch/no-cupsd.sock} HOME=$scratch/home
# Tests never show windows on a display (the X11 presenter test starts its own).
export KEX_HEADLESS=1
cd "$scratch/work"
"$host" --library "$library" -e "package.path = '${KEX_TEST_LIB:?}/?.lua;' .. package.path" "$script" "$@"
