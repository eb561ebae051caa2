#!/usr/bin/env bash
# Start-up of the client against floor_client, the same client without
# publishing the accessibility bus, and the time of that call alone
# (bench_publish), in private D-Bus sessions on $DISPLAY
# (an X server started with -noreset):
#   bench/bench_accessibility.sh BUILD_DIR RUNS
# Sessions: no accessibility bus; a bus whose launcher publishes nothing (as
# in a Wayland session), the root window's AT_SPI_BUS removed before every
# start so that the client publishes it every time, with the screen reader
# off and on; a bus whose launcher published it (as in an X11 session).
set -euo pipefail
launcher=/usr/libexec/at-spi-bus-launcher

column() { cut -d' ' -f"$1"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
session_has() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep true >/dev/null
}

work='' launcher_pid=''
stop() {
    if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null || true; fi
    wait || true
    rm -rf "$work"
}

# One session, inside dbus-run-session.
session() {
    local kind=$1 build=$2 runs=$3
    work=$(mktemp -d)
    trap stop EXIT
    unset WAYLAND_DISPLAY XDG_SESSION_TYPE AT_SPI_BUS_ADDRESS QT_LINUX_ACCESSIBILITY_ALWAYS_ON
    export XDG_RUNTIME_DIR=$work GSETTINGS_BACKEND=memory
    xprop -root -remove AT_SPI_BUS 2>/dev/null
    local clear=()
    case $kind in
    none) ;;
    wayland*)
        WAYLAND_DISPLAY=wayland-veltrane-none "$launcher" >/dev/null 2>&1 &
        launcher_pid=$!
        clear=(--clear-root-property AT_SPI_BUS)
        ;;
    x11)
        "$launcher" >/dev/null 2>&1 &
        launcher_pid=$!
        ;;
    esac
    if [ -n "$launcher_pid" ]; then
        for _ in $(seq 100); do session_has org.a11y.Bus && break; sleep 0.1; done
        # Starts the bus itself, and publishes it in an X11 session.
        dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
            org.a11y.Bus.GetAddress >/dev/null
    fi
    if [ "$kind" = wayland-reader ]; then
        # at-spi2-core 2.62's launcher keeps only IsEnabled.
        local status property=ScreenReaderEnabled
        status=$(dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
            org.freedesktop.DBus.Properties.GetAll string:org.a11y.Status)
        [[ $status == *'"ScreenReaderEnabled"'* ]] || property=IsEnabled
        dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
            org.freedesktop.DBus.Properties.Set string:org.a11y.Status \
            "string:$property" variant:boolean:true >/dev/null
    fi
    "$build/bench/bench_desktop" startup "${clear[@]}" "$runs" "$build/src/veltrane-client" \
        "$build/bench/floor_client"
    # The call alone, timed inside a fresh process.
    local times
    times=$(for _ in $(seq "$runs"); do
        if [ "${#clear[@]}" -gt 0 ]; then xprop -root -remove AT_SPI_BUS 2>/dev/null; fi
        "$build/bench/bench_publish"
    done)
    echo "  publish_accessibility_bus(), $runs runs: $(column 2 <<<"$times" | median) ms median," \
        "$(column 2 <<<"$times" | sort -n | tail -n1) ms slowest; the session bus connection" \
        "before it (Qt makes it anyway): $(column 1 <<<"$times" | median) ms median"
}

if [ "${1:-}" = --session ]; then
    session "${@:2}"
    exit 0
fi

build=$(realpath "$1") runs=$2
for kind in none wayland wayland-reader x11; do
    case $kind in
    none) echo "-- no accessibility bus" ;;
    wayland) echo "-- accessibility bus, nothing on the root window (Wayland), screen reader off" ;;
    wayland-reader) echo "-- accessibility bus, nothing on the root window (Wayland), screen reader on" ;;
    x11) echo "-- accessibility bus, published on the root window (X11)" ;;
    esac
    dbus-run-session -- bash "$0" --session "$kind" "$build" "$runs" 2> >(grep -v 'Failed to set fd limit' >&2)
done
