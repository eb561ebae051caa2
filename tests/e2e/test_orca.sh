#!/usr/bin/env bash
# The real client with the real Orca: what a blind user hears. In the private
# session of the accessibility test (atspi_session.sh), in each kind of
# session, the system's Orca (43 on Debian 12, 48 on Debian 13, 51 on the
# next release) speaks through a speech-dispatcher of the test's own whose
# one output module appends every utterance to a file. The client runs as
# on a GNOME desktop (Qt's GTK theme, where installed) and is driven from
# the keyboard; each of these must be heard within a bounded wait, matched
# by meaning (Orca 43 says "push button" where Orca 48 says "button"; Orca
# 51 names the window without the word "frame"):
#   at start      the window and the focused button, and the client stands
#                 once on the accessibility desktop;
#   Space         "Connected" (the service answers) and the button's new
#                 name, "Disconnect";
#   Space         "Disconnected" and "Connect to Server", and Space again,
#                 "Connected" and "Disconnect";
#   no key        "Disconnected" and "Connect to Server" (the service stops,
#                 the next ping fails);
#   elsewhere     with the service back, Space ("Connected"), then another
#                 application takes the focus: "Disconnected" when the next
#                 ping fails;
#   Space         back in the client, the error box's own text,
#                 "Connection failed: " (no service runs);
#   Return        closes the box; the client still stands once on the desktop.
#   test_orca.sh CLIENT DEVSERVICE STATE_DIR PORT [KIND...]
# KIND: x11 or wayland, both by default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3 # Orca's own
# Orca speaks what happens within this; a failed ping is 5 s away.
hear_seconds=30

# shellcheck source=tests/e2e/common.sh
source "$here/common.sh"
# shellcheck source=tests/e2e/atspi_session.sh
source "$here/atspi_session.sh"

spoken=$work/spoken.txt
heard_lines=0

# heard PATTERN [-w]: an utterance since the last mark matches the extended
# regular expression PATTERN (with -w: as whole words, so "Disconnect" is
# not "Disconnected").
heard() { tail -n "+$((heard_lines + 1))" "$spoken" 2>/dev/null | grep -E "${@:2}" -- "$1" >/dev/null; }
mark() { heard_lines=$(wc -l <"$spoken"); }
# expect WHAT PATTERN [-w]: waits until PATTERN is heard, or fails with what
# was.
expect() {
    wait_for "$hear_seconds" heard "$2" "${@:3}" || {
        echo "--- heard since the last step:" >&2
        tail -n "+$((heard_lines + 1))" "$spoken" >&2 || true
        # Whether the client changed and went unheard, or never changed.
        if [ -n "${client_pid:-}" ]; then
            echo "--- the client's window on the accessibility bus:" >&2
            timeout 20 "$python" "$here/application_entries.py" --deep "$client_pid" >/dev/null || true
            echo "--- the client's output:" >&2
            tail -n 20 "$work/client.log" >&2 || true
        fi
        fail "$kind: $1: Orca did not say '$2' within $hear_seconds s"
    }
    echo "$kind: $1: heard '$2'"
}

# A speech-dispatcher of this test only: its own socket and configuration,
# one output module that writes, no sound device.
start_speech() {
    local config=$work/speechd
    mkdir -p "$config/modules" "$work/speechd-log"
    cat >"$config/speechd.conf" <<CONF
AddModule "capture" "sd_generic" "capture.conf"
DefaultModule "capture"
LanguageDefaultModule "en" "capture"
AudioOutputMethod "alsa"
AudioALSADevice "null"
CONF
    # The module passes the text quoted for the shell, quotes escaped.
    cat >"$config/modules/capture.conf" <<CONF
GenericExecuteSynth "printf '%s\\\\n' \\'\$DATA\\' >>'$spoken'"
AddVoice "en" "MALE1" "capture"
DefaultVoice "capture"
GenericLanguage "en" "english" "utf-8"
CONF
    : >"$spoken"
    export SPEECHD_ADDRESS=unix_socket:$work/speechd.sock
    speech-dispatcher --run-single --timeout 0 --communication-method unix_socket \
        --socket-path "$work/speechd.sock" --config-dir "$config" \
        --log-dir "$work/speechd-log" >"$work/speechd.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -S "$work/speechd.sock" || fail "$kind: speech-dispatcher did not start"
}

# Orca with settings of its own (a private home), no wizard, no other Orca
# in its way (run_orca.py).
start_orca() {
    export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config \
        XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
    "$python" "$here/run_orca.py" --user-prefs "$work/orca" \
        >"$work/orca.log" 2>&1 &
    orca_pid=$!
    pids+=("$orca_pid")
    trap 'stop_orca; cleanup' EXIT
    wait_for 60 heard "Screen reader on" || {
        cat "$work/orca.log" >&2
        fail "$kind: Orca did not start"
    }
}

# Python runs Orca's signal handler only when its main loop wakes up, which
# a quiet session may not do: it gets a few seconds.
orca_gone() { ! kill -0 "$orca_pid" 2>/dev/null; }
stop_orca() {
    kill "$orca_pid" 2>/dev/null || return 0
    wait_for 5 orca_gone || kill -KILL "$orca_pid" 2>/dev/null || true
}

start_service() {
    start_devservice "$devservice" "$port" "$state_dir" || fail "$kind: $service_problem"
}

# The client's entries on the accessibility desktop: one, holding its window.
# A second one (GTK's bridge, started by Qt's GTK theme) shows the client
# twice in a reader's list of applications.
expect_one_entry() {
    local entries
    entries=$("$python" "$here/application_entries.py" "$1" 2>"$work/entries.txt") ||
        fail "$kind: $2: could not read the accessibility desktop"
    [ "$entries" = 1 ] || {
        cat "$work/entries.txt" >&2
        fail "$kind: $2: the client has $entries entries on the accessibility desktop, not 1"
    }
    echo "$kind: $2: one entry on the accessibility desktop"
}

# window_of PID TITLE: prints the X window of process PID titled TITLE, or
# fails when it has none. Both must hold (--all): xdotool's default takes a
# window that meets either, the client's main window for its box.
window_of() {
    local id
    id=$(xdotool search --all --onlyvisible --pid "$1" --name "^$2\$" 2>/dev/null | sed -n 1p)
    [ -n "$id" ] && echo "$id"
}

dialog_closed() { ! window_of "$1" "Error" >/dev/null; }

# press_space: Space to the client's window, released only once Orca has
# echoed the key. Orca hears keys through the AT-SPI registry and the
# client's announcements straight from the client, and its echo of a key
# interrupts whatever it is saying. On a loaded machine the echo came up to
# 0.5 s after the key while the announcement that the key caused came as
# little as 0.1 s after the echo: an echo that came later still cut
# "Connected" off before the speech module wrote it. The button acts on the
# release, so what it causes is announced after the echo. An echo that never
# comes only costs the wait.
press_space() {
    xdotool keydown --window "$window" space
    wait_for 10 heard '^space' || echo "$kind: Orca did not echo Space within 10 s"
    xdotool keyup --window "$window" space
}

# close_box PID: Return to PID's error box, typed as a user types it (XTEST,
# to the focused window), and the box gone within 10 s. With --window,
# xdotool sends the release to the box that the press has already closed; it
# fails, and Return stays held down for the rest of the X server's sessions.
close_box() {
    local box
    box=$(window_of "$1" "Error") || return 1
    xdotool windowfocus --sync "$box"
    xdotool key Return
    wait_for 10 dialog_closed "$1"
}

# Another application to be in: a GTK window, which Orca follows.
start_other_application() {
    "$python" "$here/other_application.py" >"$work/other.log" 2>&1 &
    other_pid=$!
    pids+=("$other_pid")
    wait_for 20 window_of "$other_pid" "Other Application" >/dev/null ||
        fail "$kind: the other application showed no window"
    other_window=$(window_of "$other_pid" "Other Application")
    # Focused before GTK has registered it, it would go unheard.
    wait_for 20 registered "$other_pid" ||
        fail "$kind: the other application did not register on the accessibility bus"
}
registered() { [ "$("$python" "$here/application_entries.py" "$1" 2>/dev/null)" -ge 1 ]; }

# focus_other: gives the other application the focus until Orca says so. A
# focus that Orca missed (GTK may take a moment to tell it) is given again,
# by way of the client, a few times.
focus_other() {
    local _
    for _ in 1 2 3; do
        xdotool windowfocus --sync "$other_window"
        if wait_for 10 heard "Other Button"; then
            echo "$kind: in another application: heard 'Other Button'"
            return 0
        fi
        xdotool windowfocus --sync "$window"
        sleep 1
        mark
    done
    fail "$kind: in another application: Orca did not say 'Other Button' in 3 tries"
}

# One kind of session, inside dbus-run-session.
session() {
    kind=$1 client=$2 devservice=$3 state_dir=$4 port=$5
    private_session
    start_atspi "$kind"
    screen_reader_on "$kind"
    start_speech
    start_orca
    start_service

    mark
    # As on a GNOME desktop: Qt takes its GTK theme there, where installed.
    XDG_CURRENT_DESKTOP=GNOME "$client" >"$work/client.log" 2>&1 &
    client_pid=$!
    pids+=("$client_pid")
    wait_for 20 window_shown "$client_pid" || fail "$kind: the client showed no window"
    window=$(window_of "$client_pid" "Veltrane AI Client")
    # No window manager gives it focus.
    xdotool windowfocus --sync "$window"
    expect "start" "Veltrane AI Client( frame)?"
    expect "start" "Connect to Server (push )?button"
    expect_one_entry "$client_pid" "start"

    # The state, then the button's new name (the announcement's
    # description, or the button itself).
    mark
    press_space
    expect "Space against the service" "Connected" -w
    expect "Space against the service" "Disconnect" -w
    mark
    press_space
    expect "Space on Disconnect" "Disconnected" -w
    expect "Space on Disconnect" "Connect to Server"
    mark
    press_space
    expect "Space against the service again" "Connected" -w
    expect "Space against the service again" "Disconnect" -w

    mark
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
    expect "service stopped, no key pressed" "Disconnected" -w
    expect "service stopped, no key pressed" "Connect to Server"

    # The same while the user is in another application.
    start_service
    mark
    press_space
    expect "Space against the service, back" "Connected" -w
    start_other_application
    mark
    focus_other
    mark
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
    expect "service stopped, another application in focus" "Disconnected" -w

    mark
    xdotool windowfocus --sync "$window"
    expect "back in the client" "Connect to Server (push )?button"
    mark
    press_space
    if ! wait_for "$hear_seconds" heard "Connection failed: " &&
        window_of "$client_pid" "Error" >/dev/null; then
        # On a loaded machine Orca 48 may speak the key's echo or the OK
        # button late, which cuts the dialog's text off before it is spoken
        # ("alert Error.", "space", "OK button."), or miss the dialog's
        # showing altogether ("space", "OK button."), while the box stands
        # with its text on the accessibility bus. The dialog is Qt's own: it
        # is closed (OK has the focus) and Space pressed once more. A box
        # whose text is never read fails the second time too.
        echo "$kind: Space with no service: Orca did not read the dialog's text; once more"
        close_box "$client_pid" || fail "$kind: the dialog did not close"
        mark
        xdotool windowfocus --sync "$window"
        press_space
    fi
    expect "Space with no service" "Connection failed: "
    # As a user closes it: OK has the focus, and is the box's default.
    close_box "$client_pid" || fail "$kind: Return did not close the error box"
    echo "$kind: Return closed the error box"
    expect_one_entry "$client_pid" "at the end"
}

if [ "${1:-}" = --session ]; then
    session "${@:2}"
    exit 0
fi

client=$1 devservice=$2 state_dir=$3 port=$4
shift 4
kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(x11 wayland)

start_xvfb -noreset -screen 0 1024x768x24 || fail "Xvfb did not start"
failed=()
for kind in "${kinds[@]}"; do
    # The session bus's complaint about its descriptor limit is no news. A
    # session takes about 15 s; its limit, times the kinds, stays below
    # ctest's, so that a hung session is named and its folders go.
    timeout 120 dbus-run-session -- bash "$0" --session "$kind" "$client" "$devservice" \
        "$state_dir" "$port" 2> >(grep --line-buffered -v 'Failed to set fd limit' >&2) ||
        failed+=("$kind")
done
[ "${#failed[@]}" -eq 0 ] || fail "sessions that failed: ${failed[*]}"
echo "Orca said every state in: ${kinds[*]}"
