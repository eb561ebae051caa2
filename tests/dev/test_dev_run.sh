#!/usr/bin/env bash
# `./dev run` with no terminal, in a session of its own, on a copy of the
# source tree: each step says what it does, the build shows its progress and
# nothing about tests (CMake's notes on them), the client starts against the development service
# without Qt's runtime-folder warning; then, with a source file broken, the
# compiler's message is shown and the command fails. The copy, the service and
# everything `dev` made in TMPDIR are gone at the end.
# usage: test_dev_run.sh SOURCE_DIR QT_MAJOR_VERSION
set -euo pipefail
source_dir=$1
qt_option=()
if [ "$2" = 6 ]; then qt_option=(--qt6); fi
build=build${qt_option:+-qt6}

work=$(mktemp -d)
dev_pid=
cleanup() {
    if [ -n "$dev_pid" ]; then kill -- -"$dev_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    if [ -f "$work/log" ]; then sed 's/^/    /' "$work/log" >&2; fi
    exit 1
}

# The tree without its history and build folders.
mkdir "$work/tree" "$work/tmp" "$work/bin"
shopt -s dotglob
for entry in "$source_dir"/*; do
    name=${entry##*/}
    if [ "$name" = .git ] || [ -f "$entry/CMakeCache.txt" ]; then continue; fi
    cp -R "$entry" "$work/tree/"
done
shopt -u dotglob
# Every package of `run` is there after `./dev test`; should one be missing,
# the test fails rather than install it.
for tool in apt-get sudo; do
    printf '#!/bin/sh\necho "test_dev_run: a package of ./dev run is missing; not installing it" >&2\nexit 1\n' \
        >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done
port=$(cmake -P "$source_dir/cmake/FreePort.cmake")

# start_dev: ./dev run in the copy, in a new session (no terminal), its output
# in $work/log; dev_pid is also the id of its process group.
start_dev() {
    env -u XDG_RUNTIME_DIR PATH="$work/bin:$PATH" TMPDIR="$work/tmp" QT_QPA_PLATFORM=offscreen \
        VELTRANE_DEV_PORT="$port" BUILD_DIR=build \
        setsid "$work/tree/dev" run "${qt_option[@]}" </dev/null >"$work/log" 2>&1 &
    dev_pid=$!
}

# wait_dev: dev's exit status, once dev and all it started have ended.
wait_dev() {
    local status=0
    wait "$dev_pid" || status=$?
    for _ in $(seq 100); do
        kill -0 -- -"$dev_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 -- -"$dev_pid" 2>/dev/null && fail "a process that ./dev run started outlived it"
    dev_pid=
    return "$status"
}

# client_of PID: the id of the client that PID started, if any.
client_of() {
    local stat rest
    for stat in /proc/[0-9]*/stat; do
        rest=$(cat "$stat" 2>/dev/null) || continue
        # "pid (comm) state ppid ..."
        if [[ $rest == *"(veltrane-client) "* ]]; then
            rest=${rest##*) }
            rest=${rest#* }
            if [ "${rest%% *}" = "$1" ]; then
                stat=${stat#/proc/}
                echo "${stat%/stat}"
                return
            fi
        fi
    done
}

expect_line() { # PATTERN (extended regex) WHAT
    grep -E "$1" "$work/log" >/dev/null || fail "no line saying $2"
}

# 1. A good tree: every step, and the client comes up. The first build of the
# copy takes minutes on a busy machine; dev_run's own wait for the service
# is bounded.
start_dev
client=
for _ in $(seq 1500); do # 10 minutes at most
    client=$(client_of "$dev_pid")
    [ -z "$client" ] || break
    kill -0 "$dev_pid" 2>/dev/null || break
    sleep 0.4
done
[ -n "$client" ] || fail "the client did not start"
sleep 2 # it stays up
kill -0 "$client" 2>/dev/null || fail "the client ended by itself"
kill "$client"
status=0
wait_dev || status=$?
[ "$status" -eq 143 ] || fail "./dev run ended with $status, not the status of the client ended by SIGTERM"

expect_line '^dev run: checking the packages' "the package check"
expect_line "^dev run: building the development service in $build/\$" "the service's build"
expect_line '^\[[0-9]+/[0-9]+\] ' "the build's progress"
expect_line "^dev run: starting the development service on https://localhost:$port\$" "the service's start"
expect_line "^listening on https://localhost:$port " "the service listening"
expect_line "^dev run: building the client for it in $build-devclient/\$" "the client's build"
expect_line '^dev run: starting the client ' "the client's start"
# (The copy's path is left out: mktemp may have named it anything.)
if sed "s|$work|WORK|g" "$work/log" | grep -inE '((^|[^a-z])tests?([^a-z]|$)|XDG_RUNTIME_DIR)'; then
    fail "./dev run showed a message about tests or Qt's runtime folder warning"
fi
leftover=$(find "$work/tmp" -mindepth 1)
[ -z "$leftover" ] || fail "./dev run left behind: $leftover"

# 2. A source file that does not compile: the compiler's own message, in full,
# and a failed command.
printf '\nint broken_on_purpose = undeclared_for_test_dev_run;\n' >>"$work/tree/src/client_window.cpp"
start_dev
status=0
wait_dev || status=$?
[ "$status" -ne 0 ] || fail "./dev run succeeded with a broken source file"
expect_line "client_window\\.cpp:[0-9]+:[0-9]+: error: .*undeclared_for_test_dev_run" "the compiler's error"
if grep -E '^dev run: starting the client' "$work/log"; then
    fail "./dev run went on after a failed build"
fi
leftover=$(find "$work/tmp" -mindepth 1)
[ -z "$leftover" ] || fail "./dev run left behind: $leftover"
echo "PASS"
