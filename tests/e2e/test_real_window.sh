#!/usr/bin/env bash
# The real client in a real X server, driven like a user, against the
# development service:
#   test_real_window.sh CLIENT DEVSERVICE CLOSE_WINDOW STATE_DIR PORT SCREENSHOT DESKTOP_FILE
set -euo pipefail
client=$1 devservice=$2 close_window=$3 state_dir=$4 port=$5 screenshot=$6 desktop_file=$7

# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"

fail() {
    echo "FAIL: $*" >&2
    echo "--- service log"; cat "$work/service.log" >&2 || true
    echo "--- client log"; cat "$work/client.log" >&2 || true
    exit 1
}

now() { date +%s.%N; }
log_has() { grep -qE "$1" "$work/service.log"; }
count_lines() { grep -cE "$1" "$work/service.log" || true; }

start_xvfb -screen 0 1024x768x24 || fail "Xvfb did not start"

start_devservice "$devservice" "$port" "$state_dir" || fail "$service_problem"

# Arguments that Qt does not know change nothing.
"${client_launch[@]}" "$client" --no-such-option extra-argument >"$work/client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")

window=$(timeout 15 xdotool search --sync --onlyvisible --name '^Veltrane AI Client$' | sed -n 1p) ||
    fail "no window titled 'Veltrane AI Client'"
info=$(xwininfo -id "$window")
for expected in 'Absolute upper-left X:  100' 'Absolute upper-left Y:  100' \
                'Width: 400' 'Height: 300'; do
    grep -qF "$expected" <<<"$info" || fail "window geometry: expected '$expected' in: $info"
done
echo "window $window at 100,100, 400x300"

# The desktop matches the window to its entry (and icon) by WM_CLASS.
wm_class=$(xprop -id "$window" WM_CLASS | sed -E 's/.*, "([^"]*)"$/\1/')
startup_class=$(sed -n 's/^StartupWMClass=//p' "$desktop_file")
[ "$wm_class" = "$startup_class" ] ||
    fail "WM_CLASS class '$wm_class', but the desktop entry says StartupWMClass=$startup_class"
echo "WM_CLASS class '$wm_class' matches the desktop entry"

# The button fills the bottom row of the window.
xdotool mousemove --window "$window" 200 278 click 1
wait_for 10 log_has 'POST /api/v1/client/connect [0-9a-f-]{36} 200' ||
    fail "no connect request after the click"
connected_at=$(now)
wait_for 12 log_has 'GET /api/v1/client/ping [0-9a-f-]{36} 200' || fail "no ping followed"
pinged_at=$(now)
delay=$(awk -v a="$connected_at" -v b="$pinged_at" 'BEGIN { printf "%.1f", b - a }')
awk -v d="$delay" 'BEGIN { exit !(d >= 4.0 && d <= 7.0) }' ||
    fail "first ping came ${delay} s after the connect, not about 5 s"
echo "first ping ${delay} s after the connect"

import -window "$window" "$screenshot" || fail "screenshot failed"
requests_before_close=$(count_lines '^[0-9TZ:-]+ (GET|POST) ')

"$close_window" "$window" || fail "could not send WM_DELETE_WINDOW"
wait_for 10 bash -c "! kill -0 $client_pid 2>/dev/null" || fail "client still running after close"
status=0
wait "$client_pid" || status=$?
[ "$status" -eq 0 ] || fail "client exited with status $status"
sleep 1
requests_after_close=$(count_lines '^[0-9TZ:-]+ (GET|POST) ')
[ "$requests_after_close" -eq "$requests_before_close" ] ||
    fail "requests were sent after the window closed"
! log_has 'disconnect' || fail "closing the window sent a disconnect request"

echo "closed with status 0; no request after the close; screenshot: $screenshot"
