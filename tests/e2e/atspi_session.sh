# Sourced after common.sh by the scripts that look at the client as a screen
# reader does: at-spi2-core's bus launcher and registry in the private D-Bus
# session that the script runs in, in one of the two kinds of session a
# desktop has:
#   x11      the launcher publishes the bus address on the X root window;
#   wayland  the launcher sees WAYLAND_DISPLAY and publishes nothing, as in a
#            Wayland session whose XWayland the client runs on (any other
#            kind starts it so too).
# Needs DISPLAY (an X server started with -noreset: it would otherwise drop
# the root window's properties whenever its last client leaves).
launcher=/usr/libexec/at-spi-bus-launcher
registry=/usr/libexec/at-spi2-registryd

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

root_address() { xprop -root -notype AT_SPI_BUS 2>/dev/null | sed -n 's/^AT_SPI_BUS = "\(.*\)"$/\1/p'; }
session_has() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep true >/dev/null
}
a11y_bus_has() {
    dbus-send "--bus=$address" --print-reply=literal --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null |
        grep true >/dev/null
}
root_published() { [ "$(root_address)" = "$address" ]; }
window_shown() {
    xdotool search --all --onlyvisible --pid "$1" --name '^Veltrane AI Client$' >/dev/null 2>&1
}

# private_session: nothing of the caller's desktop may leak in, nor anything
# out of the work folder.
private_session() {
    unset WAYLAND_DISPLAY XDG_SESSION_TYPE AT_SPI_BUS_ADDRESS NO_AT_BRIDGE QT_ACCESSIBILITY \
        QT_LINUX_ACCESSIBILITY_ALWAYS_ON
    export XDG_RUNTIME_DIR=$work/runtime GSETTINGS_BACKEND=memory
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
    xprop -root -remove AT_SPI_BUS 2>/dev/null
}

# start_atspi KIND: the launcher and the registry, as KIND has them; sets
# address to the accessibility bus's.
start_atspi() {
    local kind=$1
    if [ "$kind" = x11 ]; then
        "$launcher" >"$work/launcher.log" 2>&1 &
    else
        # Only its presence counts: the launcher then leaves the X server alone.
        WAYLAND_DISPLAY=wayland-veltrane-none "$launcher" >"$work/launcher.log" 2>&1 &
    fi
    pids+=($!)
    wait_for 10 session_has org.a11y.Bus || fail "$kind: the bus launcher did not start"
    address=$(timeout 10 dbus-send --session --print-reply=literal --dest=org.a11y.Bus \
        /org/a11y/bus org.a11y.Bus.GetAddress | tr -d ' ') || fail "$kind: no bus address"
    AT_SPI_BUS_ADDRESS=$address "$registry" >"$work/registry.log" 2>&1 &
    pids+=($!)
    wait_for 10 a11y_bus_has org.a11y.atspi.Registry || fail "$kind: the registry did not start"
    if [ "$kind" = x11 ]; then
        wait_for 10 root_published ||
            fail "x11: the launcher did not publish its address on the root window"
    else
        [ -z "$(root_address)" ] || fail "$kind: the launcher published an address"
    fi
}

# screen_reader_on KIND: what a desktop does when its screen reader starts;
# Qt reads it. The launcher's ScreenReaderEnabled where it has one; from
# at-spi2-core 2.62 on it keeps only IsEnabled, which says the same to Qt.
screen_reader_on() {
    local status property=ScreenReaderEnabled
    status=$(timeout 10 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.freedesktop.DBus.Properties.GetAll string:org.a11y.Status) ||
        fail "$1: the launcher did not tell its switches"
    [[ $status == *'"ScreenReaderEnabled"'* ]] || property=IsEnabled
    timeout 10 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.freedesktop.DBus.Properties.Set string:org.a11y.Status \
        "string:$property" variant:boolean:true >/dev/null ||
        fail "$1: could not turn the screen reader on ($property)"
}
