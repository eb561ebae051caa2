#!/usr/bin/env bash
# When another program holds the development service's port, as a second
# test run on the same machine would, the end-to-end tests fail saying so,
# not only that the service did not start; and the port chooser passes over
# a port that is held.
#   test_port_taken.sh CLIENT DEVSERVICE CLOSE_WINDOW RUN_SQUID STATE_DIR PORT DESKTOP_FILE FREE_PORT_SCRIPT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
client=$1 devservice=$2 close_window=$3 run_squid=$4 state_dir=$5 port=$6 desktop_file=$7
free_port=$8

# shellcheck source=tests/e2e/common.sh
source "$here/common.sh"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The other run: a service of its own on the same port.
start_devservice "$devservice" "$port" "$work/other-state" ||
    grep -q 'Address already in use' "$work/service.log" || fail "$service_problem"
echo "port $port is held"

# expect_port_named NAME SCRIPT ARGS...: SCRIPT fails, and its FAIL line
# names the port, that it is in use, and how to take another.
expect_port_named() {
    local name=$1 status=0
    shift
    "$@" >"$work/$name.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "$name passed on a port that another program holds"
    grep -E '^FAIL: ' "$work/$name.out" | grep -F "port $port" | grep -i 'in use' >/dev/null || {
        cat "$work/$name.out" >&2
        fail "$name did not say that port $port is in use"
    }
    # And what to do about it: another port for this build folder.
    grep -E '^FAIL: ' "$work/$name.out" | grep 'VELTRANE_E2E_PORT' >/dev/null || {
        cat "$work/$name.out" >&2
        fail "$name did not say how to choose another port"
    }
    echo "$name: $(grep -m1 -E '^FAIL: ' "$work/$name.out")"
}
expect_port_named real_window "$here/test_real_window.sh" "$client" "$devservice" \
    "$close_window" "$state_dir" "$port" "$work/unused.png" "$desktop_file"
expect_port_named proxy_window "$here/test_proxy_window.sh" "$client" "$devservice" \
    "$run_squid" "$close_window" "$state_dir" "$port"

# The chooser takes no port that is held.
if cmake -DFIRST="$port" -DLAST="$port" -P "$free_port" >"$work/chooser.out" 2>&1; then
    fail "the port chooser took port $port, which is held: $(cat "$work/chooser.out")"
fi
if ! cmake -DFIRST="$((port + 1))" -DLAST="$((port + 1))" -P "$free_port" >/dev/null 2>&1; then
    echo "port $((port + 1)) is held too: the chooser's choice between the two is not tried"
    exit 0
fi
for _ in 1 2 3 4 5; do
    chosen=$(cmake -DFIRST="$port" -DLAST="$((port + 1))" -P "$free_port") ||
        fail "the port chooser found no free port next to $port"
    [ "$chosen" = "$((port + 1))" ] || fail "the port chooser took $chosen of $port, held, and $((port + 1))"
done
echo "the port chooser passes over port $port"
