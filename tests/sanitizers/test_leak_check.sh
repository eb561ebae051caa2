#!/usr/bin/env bash
# LeakSanitizer's exit-time check, with the preload that the real-display
# tests give the client (VELTRANE_CLIENT_PRELOAD):
#   test_leak_check.sh LEAK_ON_PURPOSE LEAK_SOURCE LOAD_AND_UNLOAD LIBRARY
# - a leak in the program's own code is still reported, at its line;
# - a block that an unloaded library kept in a global is not reported, as
#   Mesa's on AMD CPUs must not be; without the preload it would be, which
#   shows that this test can tell the two apart on any CPU.
set -euo pipefail
leaker=$1 leak_source=$2 loader=$3 library=$4

# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/../e2e/common.sh"

[ "${#client_launch[@]}" -gt 0 ] || { echo "FAIL: VELTRANE_CLIENT_PRELOAD is not set" >&2; exit 1; }
fail() { echo "FAIL: $*" >&2; echo "--- output"; cat "$work/out" >&2; exit 1; }

# The line that allocates the lost block, from the source itself.
leak_line=$(grep -n '// the leak$' "$leak_source" | cut -d: -f1)
[ -n "$leak_line" ] || { echo "FAIL: no '// the leak' line in $leak_source" >&2; exit 1; }

status=0
"${client_launch[@]}" "$leaker" >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a lost block, and the program exited with 0"
grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$work/out" || fail "the lost block was not reported"
grep -qE "Direct leak of 128 byte.*" "$work/out" || fail "no direct leak of 128 bytes reported"
grep -qE "in main .*leak_on_purpose\.cpp:$leak_line\b" "$work/out" ||
    fail "the leak was not reported at leak_on_purpose.cpp:$leak_line"
echo "kept loaded: the program's own leak is reported at leak_on_purpose.cpp:$leak_line"

status=0
"${client_launch[@]}" "$loader" "$library" >"$work/out" 2>&1 || status=$?
! grep -q 'LeakSanitizer' "$work/out" || fail "kept loaded: the unloaded library's block was reported"
[ "$status" -eq 0 ] || fail "kept loaded: exited with status $status"
echo "kept loaded: the block that the unloaded library kept is not reported"

# The same without the preload: the library goes, and its block with it.
status=0
"$loader" "$library" >"$work/out" 2>&1 || status=$?
grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$work/out" ||
    fail "not kept loaded: the unloaded library's block was not reported (status $status)"
echo "not kept loaded: the block is reported as leaked, as Mesa's was"
