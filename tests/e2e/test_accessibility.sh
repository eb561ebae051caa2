#!/usr/bin/env bash
# The real client as a screen reader sees it, over AT-SPI: at-spi2-core's bus
# launcher and registry in a private D-Bus session, ten starts of the client
# in each of the two kinds of session a desktop has:
#   x11      the launcher publishes the bus address on the X root window;
#   wayland  the launcher sees WAYLAND_DISPLAY and publishes nothing, as in a
#            Wayland session whose XWayland the client runs on.
# Every start must register, show its window's tree, and read "Connected"
# back after its button is pressed through AT-SPI, against the development
# service. Two more starts must leave the desktop as they found it: one with
# the screen reader off (wayland), one in a session with no launcher (none).
#   test_accessibility.sh CLIENT DEVSERVICE STATE_DIR PORT PYTHON [KIND...]
# PYTHON is a Python 3 with pyatspi; KIND defaults to both.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
starts=10
# After its window is shown, a client has this long to appear on the bus.
register_seconds=10

# shellcheck source=tests/e2e/common.sh
source "$here/common.sh"
# shellcheck source=tests/e2e/atspi_session.sh
source "$here/atspi_session.sh"

# start_once CLIENT: starts the client, waits for its window and ends it.
start_once() {
    "$1" >"$work/client.log" 2>&1 &
    local client_pid=$!
    pids+=("$client_pid")
    wait_for 20 window_shown "$client_pid" || fail "the client showed no window"
    kill "$client_pid"
    wait "$client_pid" 2>/dev/null || true
}

# One kind of session, inside dbus-run-session.
session() {
    local kind=$1 client=$2 python=$3
    private_session

    if [ "$kind" = none ]; then
        # No launcher runs; the session bus could still start one on demand.
        start_once "$client"
        ! session_has org.a11y.Bus || fail "none: the client started the bus launcher"
        [ -z "$(root_address)" ] || fail "none: the client published an address"
        echo "none session: the client started no launcher and published nothing"
        return
    fi

    start_atspi "$kind"
    if [ "$kind" = wayland ]; then
        # With no screen reader on, Qt keeps accessibility off, and so does the client.
        start_once "$client"
        [ -z "$(root_address)" ] || fail "wayland: the client published an address with no reader on"
        echo "wayland session, screen reader off: the client published nothing"
    fi
    screen_reader_on "$kind"

    local registered=0 passed=0 start status client_pid
    for start in $(seq "$starts"); do
        if [ "$kind" = wayland ]; then
            # A client of this build publishes the address; every start must
            # meet the root window as the launcher left it.
            xprop -root -remove AT_SPI_BUS 2>/dev/null
        fi
        "$client" >"$work/client.log" 2>&1 &
        client_pid=$!
        pids+=("$client_pid")
        wait_for 20 window_shown "$client_pid" || {
            cat "$work/client.log" >&2
            fail "$kind: start $start showed no window"
        }
        status=0
        timeout 60 "$python" "$here/accessibility_tree.py" "$client_pid" "$register_seconds" ||
            status=$?
        kill "$client_pid" 2>/dev/null || true
        wait "$client_pid" 2>/dev/null || true
        case $status in
        0) registered=$((registered + 1)) passed=$((passed + 1)) ;;
        2) if [ -s "$work/client.log" ]; then
            echo "--- client log of start $start" >&2
            cat "$work/client.log" >&2
        fi ;;
        *) registered=$((registered + 1)) ;;
        esac
    done
    echo "$kind session: $registered of $starts starts registered, $passed of $starts" \
        "read the tree and 'Connected'"
    [ "$passed" -eq "$starts" ] || fail "$kind session: not every start passed"
}

if [ "${1:-}" = --session ]; then
    session "${@:2}"
    exit 0
fi

client=$1 devservice=$2 state_dir=$3 port=$4 python=$5
shift 5
kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(x11 wayland none)

# -noreset: the X server would otherwise reset, and drop the root window's
# properties, whenever its last client leaves.
start_xvfb -noreset -screen 0 1024x768x24 || fail "Xvfb did not start"
"$devservice" --port "$port" --state-dir "$state_dir" >"$work/service.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q '^listening on' "$work/service.log" ||
    fail "the development service did not start"

failed=()
for kind in "${kinds[@]}"; do
    # The session bus's complaint about its descriptor limit is no news.
    timeout 300 dbus-run-session -- bash "$0" --session "$kind" "$client" "$python" \
        2> >(grep -v 'Failed to set fd limit' >&2) ||
        failed+=("$kind")
done
[ "${#failed[@]}" -eq 0 ] || fail "sessions that failed: ${failed[*]}"
echo "every start of the client registered and read 'Connected' in: ${kinds[*]}"
