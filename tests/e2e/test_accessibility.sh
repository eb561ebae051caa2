#!/usr/bin/env bash
# The real client as a screen reader sees it, over AT-SPI: at-spi2-core's bus
# launcher and registry in a private D-Bus session, ten starts of the client
# in each of the two kinds of session a desktop has, and two variants:
#   x11      the launcher publishes the bus address on the X root window,
#            which the client leaves untouched;
#   wayland  the launcher sees WAYLAND_DISPLAY and publishes nothing, as in a
#            Wayland session whose XWayland the client runs on;
#   stale    as wayland, with the address of an earlier bus, long gone, left
#            on the root window before every start;
#   display  as wayland, with the client told `-display` while DISPLAY names
#            another X server, whose root window must stay untouched.
# (stale and display check what the client publishes: Qt 5 builds only.)
# Every start must register, show its window's tree, and read "Connected"
# back after its button is pressed through AT-SPI, against the development
# service. Two more starts must leave the desktop as they found it: one with
# the screen reader off (wayland), one in a session with no launcher (none).
#   test_accessibility.sh CLIENT DEVSERVICE STATE_DIR PORT PYTHON [KIND...]
# PYTHON is a Python 3 with pyatspi; KIND defaults to all of them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
starts=10
# After its window is shown, a client has this long to appear on the bus.
register_seconds=10

# shellcheck source=tests/e2e/common.sh
source "$here/common.sh"
# shellcheck source=tests/e2e/atspi_session.sh
source "$here/atspi_session.sh"
# Where an earlier accessibility bus listened: nothing answers there now.
stale_address="unix:path=$work/earlier-bus,guid=0123456789abcdef0123456789abcdef"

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

    local run=("$client")
    if [ "$kind" = display ]; then
        # Qt takes the X server from -display; the client must publish there.
        run=(env "DISPLAY=$OTHER_DISPLAY" "$client" -display "$DISPLAY")
    elif [ "$kind" = x11 ]; then
        # Every change to the root window's address, from here on.
        xprop -root -notype -spy AT_SPI_BUS >"$work/spy.log" 2>&1 &
        pids+=($!)
        wait_for 10 test -s "$work/spy.log" || fail "x11: xprop -spy printed nothing"
    fi
    local registered=0 passed=0 start status client_pid
    for start in $(seq "$starts"); do
        case $kind in
        wayland | display)
            # A client of this build publishes the address; every start must
            # meet the root window as the launcher left it.
            xprop -root -remove AT_SPI_BUS 2>/dev/null
            ;;
        stale)
            # As a client of an earlier bus, which has since restarted, left it.
            xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$stale_address"
            ;;
        esac
        "${run[@]}" >"$work/client.log" 2>&1 &
        client_pid=$!
        pids+=("$client_pid")
        wait_for 20 window_shown "$client_pid" || {
            cat "$work/client.log" >&2
            fail "$kind: start $start showed no window"
        }
        # The client publishes before it shows its window.
        case $kind in
        stale) root_published ||
            fail "stale: start $start left the earlier bus's address on the root window" ;;
        display)
            root_published || fail "display: start $start published nothing on its -display"
            [ -z "$(DISPLAY=$OTHER_DISPLAY root_address)" ] ||
                fail "display: start $start published on \$DISPLAY's X server" ;;
        esac
        status=0
        # --foreground: in the session's process group, so that the session's
        # own limit ends the reader too.
        timeout --foreground 60 "$python" "$here/accessibility_tree.py" "$client_pid" "$register_seconds" ||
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
    if [ "$kind" = x11 ]; then
        [ "$(wc -l <"$work/spy.log")" -eq 1 ] || {
            cat "$work/spy.log" >&2
            fail "x11: a client wrote over the launcher's address"
        }
        echo "x11 session: the launcher's address was never written over"
    fi
    [ "$passed" -eq "$starts" ] || fail "$kind session: not every start passed"
}

if [ "${1:-}" = --session ]; then
    session "${@:2}"
    exit 0
fi

client=$1 devservice=$2 state_dir=$3 port=$4 python=$5
shift 5
kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(x11 wayland stale display none)

# -noreset: the X server would otherwise reset, and drop the root window's
# properties, whenever its last client leaves.
if [[ " ${kinds[*]} " == *" display "* ]]; then
    start_xvfb -noreset -screen 0 640x480x24 || fail "the second Xvfb did not start"
    export OTHER_DISPLAY=$DISPLAY
fi
start_xvfb -noreset -screen 0 1024x768x24 || fail "Xvfb did not start"
start_devservice "$devservice" "$port" "$state_dir" || fail "$service_problem"

failed=()
for kind in "${kinds[@]}"; do
    # The session bus's complaint about its descriptor limit is no news. A
    # session takes 2-4 s, but one whose client never registers waits up to
    # about 22 s at each of its 10 starts and must still print its count.
    # Its limit, times the kinds, stays below ctest's, so that a hung session
    # is named and its folders go.
    timeout 240 dbus-run-session -- bash "$0" --session "$kind" "$client" "$python" \
        2> >(grep -v 'Failed to set fd limit' >&2) ||
        failed+=("$kind")
done
[ "${#failed[@]}" -eq 0 ] || fail "sessions that failed: ${failed[*]}"
echo "every start of the client registered and read 'Connected' in: ${kinds[*]}"
