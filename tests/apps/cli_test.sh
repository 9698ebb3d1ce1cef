#!/usr/bin/env bash
# kexhost's command line: options, `arg` and `...`, the library search and the exit codes.
# Usage: cli_test.sh KEXHOST LIBRARY TESTEXT
set -uo pipefail
host=$1 library=$2 testext=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kexhost-cli-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch KEX_CONFIG_DIR=$scratch KEX_COLOR_DIR=$scratch
unset KEX_LIBRARY
failures=0

# expect NAME STATUS STDOUT-FRAGMENT STDERR-FRAGMENT -- COMMAND...
expect() {
  local name=$1 status=$2 out_frag=$3 err_frag=$4
  shift 5
  local out err rc
  out=$("$@" 2>"$scratch/stderr")
  rc=$?
  err=$(cat "$scratch/stderr")
  if [ "$rc" != "$status" ]; then
    echo "FAIL $name: exit status $rc, expected $status (stderr: $err)"
    failures=$((failures + 1))
  elif [ -n "$out_frag" ] && [[ "$out" != *"$out_frag"* ]]; then
    echo "FAIL $name: standard output lacks '$out_frag': $out"
    failures=$((failures + 1))
  elif [ -n "$err_frag" ] && [[ "$err" != *"$err_frag"* ]]; then
    echo "FAIL $name: standard error lacks '$err_frag': $err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

L=(--library "$library")
expect help 0 "usage: kexhost" "" -- "$host" --help
expect nothing-to-run 2 "" "nothing to run" -- "$host" "${L[@]}"
expect unknown-option 2 "" "unknown option --frobnicate" -- "$host" --frobnicate
expect e-without-code 2 "" "-e needs" -- "$host" -e
expect chunk 0 "hello 3" "" -- "$host" "${L[@]}" -e 'print("hello " .. 1 + 2)'
expect chunks-in-order 0 "ab" "" -- "$host" "${L[@]}" -e 'x = "a"' -e 'io.write(x, "b")'
expect uncaught-error 1 "" "boom" -- "$host" "${L[@]}" -e 'error("boom")'
expect caught-error 0 "caught" "" -- "$host" "${L[@]}" -e 'if not pcall(error, "x") then print("caught") end'
expect library-error-text 1 "" "KEXIT8NEW: expected 1 argument, got 0" -- "$host" "${L[@]}" -e 'KEXIT8NEW()'
expect syntax-error 1 "" "(command line)" -- "$host" "${L[@]}" -e 'this is not lua'
expect os-exit 3 "" "" -- "$host" "${L[@]}" -e 'os.exit(3)'

printf 'print(select("#", ...), arg[0], arg[1], arg[2], #arg, ...)\n' > "$scratch/args.lua"
expect script-args 0 "2	$scratch/args.lua	one	two	2	one	two" "" -- "$host" "${L[@]}" "$scratch/args.lua" one two
expect option-after-script-is-an-arg 0 "1	--help" "" -- "$host" "${L[@]}" "$scratch/args.lua" --help
expect missing-script 1 "" "cannot open" -- "$host" "${L[@]}" "$scratch/none.lua"
expect stdin-script 0 "from stdin" "" -- bash -c "echo 'print(\"from stdin\")' | \"$host\" --library \"$library\" -"
printf 'error("script failed")\n' > "$scratch/fail.lua"
expect script-error 1 "" "fail.lua:1: script failed" -- "$host" "${L[@]}" "$scratch/fail.lua"

expect bad-library 1 "" "cannot load the library" -- "$host" --library "$scratch/nothing.so" -e 'print(1)'
expect not-an-extension 1 "" "is not a KEX extension" -- "$host" --library "$(dirname "$library")/libkexplat.so" -e 'print(1)'
expect env-library 0 "function" "" -- env KEX_LIBRARY="$testext" "$host" -e 'print(type(TESTNEW))'
expect option-beats-env 0 "nil" "" -- env KEX_LIBRARY="$testext" "$host" "${L[@]}" -e 'print(TESTNEW)'
expect default-library 0 "function" "" -- "$host" -e 'print(type(KEXIT8NEW))'
expect raise-error 1 "" "Demasiadas funciones!" -- "$host" --library "$testext" -e 'TESTNEW():RAISE() print("not reached")'

# The library's objects are released at the end of every run, however it ends: the system
# object leaves no temporary file behind.
rm -f "$scratch"/KEX*
for code in 'x = KEXSYS' 'os.exit(0)' 'error("failed")'; do
  "$host" "${L[@]}" -e "$code" >/dev/null 2>&1
done
left=$(cd "$scratch" && ls KEX* 2>/dev/null | grep -v '^KEX32\.INI' || true)
if [ -n "$left" ]; then
  echo "FAIL temporary files left after runs: $left"
  failures=$((failures + 1))
else
  echo "ok   no temporary files left"
fi

mark=$scratch/destroyed.mark
rm -f "$mark"
KEXHOST_TESTEXT_MARK=$mark "$host" --library "$testext" -e 'os.exit(0)' >/dev/null 2>&1
KEXHOST_TESTEXT_MARK=$mark "$host" --library "$testext" -e 'error("x")' >/dev/null 2>&1
KEXHOST_TESTEXT_MARK=$mark "$host" --library "$testext" -e 'local x = 1' >/dev/null 2>&1
if [ "$(grep -c destroyed "$mark" 2>/dev/null)" != 3 ]; then
  echo "FAIL the global object was not released at the end of each run: $(cat "$mark" 2>/dev/null)"
  failures=$((failures + 1))
else
  echo "ok   global objects released at every end"
fi

# A global the script released itself is not released again at the end (a second DESTROY of the
# system object raises, and the end of the run would report it).
err=$("$host" "${L[@]}" -e 'KEXSYS:DESTROY()' 2>&1 >/dev/null)
if [ -n "$err" ]; then
  echo "FAIL a global released by the script was released again: $err"
  failures=$((failures + 1))
else
  echo "ok   a global released by the script is left alone at the end"
fi

# A script error caught by pcall is the library's message; its source location is a trace, on
# standard error only with KEXHOST_TRACE=1.
code='local ok, e = pcall(function() return KEXSYS:GETPROP("/sys/x") end)
assert(not ok and e:find("Property '"'"'/sys/x'"'"' not found", 1, true) and not e:find("kexprop", 1, true), e)'
err=$(env -u KEXHOST_TRACE "$host" "${L[@]}" -e "$code" 2>&1 >/dev/null)
traced=$(KEXHOST_TRACE=1 "$host" "${L[@]}" -e "$code" 2>&1 >/dev/null)
if [ -n "$err" ]; then
  echo "FAIL a caught script error wrote to standard error: $err"
  failures=$((failures + 1))
elif [[ "$traced" != *"kexprop.cpp("*"Property '/sys/x' not found"* ]]; then
  echo "FAIL the trace lacks the error's source location: $traced"
  failures=$((failures + 1))
else
  echo "ok   a script error's source location is traced only when tracing"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures kexhost command-line check(s) failed"
  exit 1
fi
