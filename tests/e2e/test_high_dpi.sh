#!/usr/bin/env bash
# The real client in a real X server at 96 and at 192 dpi, with no Qt
# variables in its environment. At 192 dpi (the X resource Xft.dpi: 192, as
# 2x desktops set it) the window and its text are twice as large in physical
# pixels; at 96 dpi the window is exactly 400x300 at 100,100.
#   test_high_dpi.sh CLIENT SCREENSHOT_2X
set -euo pipefail
client=$1 screenshot_2x=$2

# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"
fail() { echo "FAIL: $*" >&2; cat "$work"/*.log >&2 2>/dev/null || true; exit 1; }

# show DPI: starts an X server and the client; prints "X Y WIDTH HEIGHT"
# of the window and leaves a screenshot in $work/DPI.png.
show() {
    local dpi=$1
    # -noreset: the X resources stay when the client that set them leaves.
    start_xvfb -noreset -screen 0 1920x1200x24 -dpi "$dpi" || fail "Xvfb did not start"
    echo "Xft.dpi: $dpi" | xrdb -nocpp -merge

    env -u QT_QPA_PLATFORM -u QT_SCALE_FACTOR -u QT_SCREEN_SCALE_FACTORS \
        -u QT_AUTO_SCREEN_SCALE_FACTOR -u QT_ENABLE_HIGHDPI_SCALING -u QT_FONT_DPI \
        -u QT_SCALE_FACTOR_ROUNDING_POLICY -u QT_USE_PHYSICAL_DPI \
        "${client_launch[@]}" "$client" >"$work/client-$dpi.log" 2>&1 &
    local client_pid=$!
    pids+=("$client_pid")
    local window
    window=$(timeout 15 xdotool search --sync --onlyvisible --name '^Veltrane AI Client$' |
        sed -n 1p) || fail "no window at $dpi dpi"
    sleep 0.5 # the first frame
    import -window "$window" "$work/$dpi.png" || fail "no screenshot at $dpi dpi"
    xwininfo -id "$window" | awk '
        /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
        /Width:/ { w = $NF } /Height:/ { h = $NF } END { print x, y, w, h }'
    kill "$client_pid"
}

# ink_size PNG: width and height of the dark pixels in the top third of the
# window, where the status text stands. Hinting rounds small text to whole
# pixels, so "twice as large" is taken as 1.6 to 2.4 times.
ink_size() {
    convert "$1" -crop 100%x33%+0+0 +repage -colorspace Gray -threshold 50% -trim \
        -format '%w %h\n' info:
}

# Not in a subshell: the servers must stay in this shell's list of processes.
show 96 >"$work/96.geometry"
read -r x1 y1 w1 h1 <"$work/96.geometry"
[ "$x1 $y1 $w1 $h1" = "100 100 400 300" ] || fail "at 96 dpi: $x1,$y1 ${w1}x$h1, not 100,100 400x300"
show 192 >"$work/192.geometry"
read -r x2 y2 w2 h2 <"$work/192.geometry"
[ "$w2 $h2" = "800 600" ] || fail "at 192 dpi: ${w2}x$h2, not 800x600"
[ "$x2 $y2" = "200 200" ] || fail "at 192 dpi: at $x2,$y2, not at Qt's 100,100 (200,200 physical)"
cp "$work/192.png" "$screenshot_2x"

read -r tw1 th1 < <(ink_size "$work/96.png")
read -r tw2 th2 < <(ink_size "$work/192.png")
echo "status text: ${tw1}x$th1 px at 96 dpi, ${tw2}x$th2 px at 192 dpi"
awk -v a="$tw1" -v b="$th1" -v c="$tw2" -v d="$th2" \
    'BEGIN { exit !(c / a >= 1.6 && c / a <= 2.4 && d / b >= 1.6 && d / b <= 2.4) }' ||
    fail "the text is not drawn twice as large at 192 dpi"
echo "96 dpi: 400x300 at 100,100; 192 dpi: 800x600 at 200,200 physical, text twice as large"
