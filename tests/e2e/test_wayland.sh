#!/usr/bin/env bash
# The real client, native on a real Wayland compositor (weston, headless):
# from the client's own protocol trace, it maps an xdg_toplevel titled
# "Veltrane AI Client" whose app id is the desktop entry's id, and it keeps
# running until it is stopped. On an output of scale 2, once the window is
# shown and has settled, its buffer has scale 2 and twice the size that the
# compositor gave the window: drawn at full resolution, not magnified. (The
# kiosk shell shows every window full screen: 1024x640, a 2048x1280 buffer.)
#   test_wayland.sh CLIENT DESKTOP_FILE
set -euo pipefail
client=$1 desktop_file=$2
app_id=$(basename "$desktop_file" .desktop)

# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"

fail() {
    echo "FAIL: $*" >&2
    echo "--- weston log"; cat "$weston_log" >&2 || true
    echo "--- client trace (last lines)"; tail -n 40 "$work/client.log" >&2 || true
    exit 1
}

export XDG_RUNTIME_DIR=$work
# The kiosk shell and no input method: weston starts no helper programs of
# its own, which would outlive it.
printf '[core]\nshell=kiosk-shell.so\n\n[input-method]\npath=\n' >"$work/weston.ini"

# on_weston SCALE: a compositor whose output has that scale, and the client
# on it, tracing into $work/client.log; sets client_pid.
weston_log=/dev/null
on_weston() {
    local scale=$1
    weston_log="$work/weston-$scale.log"
    weston --backend=headless-backend.so --socket="wayland-$scale" --scale="$scale" \
        --idle-time=0 --config="$work/weston.ini" >"$weston_log" 2>&1 &
    pids+=($!)
    wait_for 10 test -S "$work/wayland-$scale" || fail "weston did not start"
    # Native Wayland, whatever the environment says about X11.
    env -u DISPLAY WAYLAND_DISPLAY="wayland-$scale" QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=1 \
        "${client_launch[@]}" "$client" >"$work/client.log" 2>&1 &
    client_pid=$!
    pids+=("$client_pid")
    wait_for 15 grep -qE -- "$title_request" "$work/client.log" ||
        fail "no xdg_toplevel titled 'Veltrane AI Client' at scale $scale"
}

# libwayland names an object INTERFACE@ID in its trace up to 1.22 and
# INTERFACE#ID from 1.23 on (after the queue's name in braces): [@#] below.
title_request='-> xdg_toplevel[@#][0-9]+\.set_title\("Veltrane AI Client"\)'
on_weston 1
toplevel=$(grep -oE -- "$title_request" "$work/client.log" | sed -n 1p | grep -oE 'xdg_toplevel[@#][0-9]+')
app_ids=$(grep -oE -- "-> $toplevel\\.set_app_id\\(\"[^\"]*\"\\)" "$work/client.log" |
    sed -E 's/.*set_app_id\("([^"]*)"\)/\1/' | sort -u)
[ "$app_ids" = "$app_id" ] || fail "app id '$app_ids', expected the desktop entry's '$app_id'"
echo "$toplevel: title 'Veltrane AI Client', app id '$app_id'"

sleep 3
kill -0 "$client_pid" 2>/dev/null || fail "the client stopped by itself"
kill "$client_pid"
wait_for 10 bash -c "! kill -0 $client_pid 2>/dev/null" || fail "the client did not stop"
echo "kept running until it was stopped"

# What the client last did to its toplevel's surface, from its trace:
# "MAPPED ACKED BUFFER CONFIGURED SCALE". MAPPED is 1 once the surface is on
# an output, ACKED 1 when the compositor's last configure is acknowledged,
# BUFFER the size (WxH) of the last buffer attached, CONFIGURED the size the
# compositor last gave the window, SCALE the last buffer scale set.
surface_state() {
    local surface
    surface=$(grep -oE -- '-> xdg_wm_base[@#][0-9]+\.get_xdg_surface\(new id xdg_surface[@#][0-9]+, wl_surface[@#][0-9]+' \
        "$work/client.log" | sed -n 1p | grep -oE 'wl_surface[@#][0-9]+$')
    awk -v surface="$surface" '
        # The numbers after the text that AFTER matches, into FIELD[1..].
        function numbers(text, after, field) { sub(".*" after, "", text); split(text, field, "[^0-9]+") }
        /-> wl_shm_pool[@#][0-9]+\.create_buffer\(new id wl_buffer[@#]/ {
            numbers($0, "new id wl_buffer[@#]", f); size[f[1]] = f[3] "x" f[4]
        }
        index($0, "-> " surface ".attach(wl_buffer") {
            numbers($0, "attach[(]wl_buffer[@#]", f); buffer = size[f[1]]
        }
        index($0, "-> " surface ".set_buffer_scale(") {
            numbers($0, "set_buffer_scale[(]", f); scale = f[1]
        }
        index($0, " " surface ".enter(") { mapped = 1 }
        / xdg_toplevel[@#][0-9]+\.configure\(/ { numbers($0, "[.]configure[(]", f); configured = f[1] "x" f[2] }
        / xdg_surface[@#][0-9]+\.configure\(/ { numbers($0, "[.]configure[(]", f); serial = f[1] }
        /-> xdg_surface[@#][0-9]+\.ack_configure\(/ { numbers($0, "ack_configure[(]", f); acked = f[1] }
        END {
            printf "%d %d %s %s %s\n", mapped, serial != "" && acked == serial,
                   buffer == "" ? "none" : buffer, configured == "" ? "none" : configured,
                   scale == "" ? 1 : scale
        }' "$work/client.log"
}

# Settled: shown, the last configure acknowledged, and no protocol traffic
# for a second, so the last buffer is the one on the screen.
settled() {
    local before
    before=$(stat -c %s "$work/client.log")
    sleep 1
    [ "$(stat -c %s "$work/client.log")" = "$before" ] || return 1
    state=$(surface_state)
    [[ $state == "1 1 "* ]]
}

on_weston 2
wait_for 20 settled || fail "the window did not settle at scale 2: $(surface_state)"
read -r _ _ buffer configured scale <<<"$state"
[ "$scale" = 2 ] || fail "the window's buffer scale is $scale on a scale-2 output"
[[ $configured =~ ^([1-9][0-9]*)x([1-9][0-9]*)$ ]] ||
    fail "the compositor gave the window no size: $configured"
expected="$((BASH_REMATCH[1] * 2))x$((BASH_REMATCH[2] * 2))"
[ "$buffer" = "$expected" ] ||
    fail "settled at scale 2: a $buffer buffer for a $configured window, not $expected"
echo "scale 2: the $configured window drawn into a $buffer buffer of scale 2"
