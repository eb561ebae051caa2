#!/usr/bin/env bash
# The real client, native on a real Wayland compositor (weston, headless):
# from the client's own protocol trace, it maps an xdg_toplevel titled
# "Veltrane AI Client" whose app id is the desktop entry's id, and it keeps
# running until it is stopped.
#   test_wayland.sh CLIENT DESKTOP_FILE
set -euo pipefail
client=$1 desktop_file=$2
app_id=$(basename "$desktop_file" .desktop)

# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"

fail() {
    echo "FAIL: $*" >&2
    echo "--- weston log"; cat "$work/weston.log" >&2 || true
    echo "--- client trace (last lines)"; tail -n 40 "$work/client.log" >&2 || true
    exit 1
}

export XDG_RUNTIME_DIR=$work
# The kiosk shell and no input method: weston starts no helper programs of
# its own, which would outlive it.
printf '[core]\nshell=kiosk-shell.so\n\n[input-method]\npath=\n' >"$work/weston.ini"
weston --backend=headless-backend.so --socket=wayland-veltrane --idle-time=0 \
    --config="$work/weston.ini" >"$work/weston.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "$work/wayland-veltrane" || fail "weston did not start"

# Native Wayland, whatever the environment says about X11.
env -u DISPLAY WAYLAND_DISPLAY=wayland-veltrane QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=1 \
    "$client" >"$work/client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")

title_request='-> xdg_toplevel@[0-9]+\.set_title\("Veltrane AI Client"\)'
wait_for 15 grep -qE -- "$title_request" "$work/client.log" ||
    fail "no xdg_toplevel titled 'Veltrane AI Client'"
toplevel=$(grep -oE -- "$title_request" "$work/client.log" | head -n1 | grep -oE 'xdg_toplevel@[0-9]+')
app_ids=$(grep -oE -- "-> $toplevel\\.set_app_id\\(\"[^\"]*\"\\)" "$work/client.log" |
    sed -E 's/.*set_app_id\("([^"]*)"\)/\1/' | sort -u)
[ "$app_ids" = "$app_id" ] || fail "app id '$app_ids', expected the desktop entry's '$app_id'"
echo "$toplevel: title 'Veltrane AI Client', app id '$app_id'"

sleep 3
kill -0 "$client_pid" 2>/dev/null || fail "the client stopped by itself"
kill "$client_pid"
wait_for 10 bash -c "! kill -0 $client_pid 2>/dev/null" || fail "the client did not stop"
echo "kept running until it was stopped"
