#!/usr/bin/env bash
# The real client, native on a real Wayland compositor (weston, headless):
# from the client's own protocol trace, it maps an xdg_toplevel titled
# "Veltrane AI Client" whose app id is the desktop entry's id, and it keeps
# running until it is stopped. On an output of scale 2 it draws its 400x300
# window into an 800x600 buffer of scale 2.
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

# on_weston SCALE: a compositor whose output has that scale, and the client
# on it, tracing into $work/client.log; sets client_pid.
on_weston() {
    local scale=$1
    weston --backend=headless-backend.so --socket="wayland-$scale" --scale="$scale" \
        --idle-time=0 --config="$work/weston.ini" >"$work/weston.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -S "$work/wayland-$scale" || fail "weston did not start"
    # Native Wayland, whatever the environment says about X11.
    env -u DISPLAY WAYLAND_DISPLAY="wayland-$scale" QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=1 \
        "$client" >"$work/client.log" 2>&1 &
    client_pid=$!
    pids+=("$client_pid")
    wait_for 15 grep -qE -- "$title_request" "$work/client.log" ||
        fail "no xdg_toplevel titled 'Veltrane AI Client' at scale $scale"
}

title_request='-> xdg_toplevel@[0-9]+\.set_title\("Veltrane AI Client"\)'
on_weston 1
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

on_weston 2
wait_for 10 grep -qE -- '-> wl_shm_pool@[0-9]+\.create_buffer' "$work/client.log" ||
    fail "no buffer drawn at scale 2"
grep -qE -- '-> wl_surface@[0-9]+\.set_buffer_scale\(2\)' "$work/client.log" ||
    fail "the window's buffer scale is not 2 on a scale-2 output"
first_buffer=$(grep -oE -- '-> wl_shm_pool@[0-9]+\.create_buffer\(new id wl_buffer@[0-9]+, 0, [0-9]+, [0-9]+' \
    "$work/client.log" | head -n1 | grep -oE '[0-9]+, [0-9]+$')
[ "$first_buffer" = "800, 600" ] || fail "first buffer at scale 2: $first_buffer, not 800, 600"
echo "scale 2: buffer scale 2, the window drawn into 800x600"
