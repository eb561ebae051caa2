#!/usr/bin/env bash
# The real client in a real X server reaches the development service through
# squid, told only by GNOME's proxy settings (GSettings in dconf, in a private
# D-Bus session): no proxy variable anywhere.
#   test_proxy_window.sh CLIENT DEVSERVICE RUN_SQUID CLOSE_WINDOW STATE_DIR PORT
set -euo pipefail
client=$1 devservice=$2 run_squid=$3 close_window=$4 state_dir=$5 port=$6

# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"

fail() {
    echo "FAIL: $*" >&2
    echo "--- service log"; cat "$work/service.log" >&2 || true
    echo "--- squid"; cat "$work/squid.out" >&2 || true
    echo "--- squid access log"; cat "${access_log:-/dev/null}" >&2 || true
    echo "--- client and session log"; cat "$work/client.log" >&2 || true
    exit 1
}

for tool in dbus-run-session gsettings xdotool python3; do
    command -v "$tool" >/dev/null || fail "$tool is missing (./dev installs it)"
done

log_has() { grep -sqE "$1" "$work/service.log"; }
# squid logs a tunnel once it closes: "TCP_TUNNEL 200 CONNECT localhost:PORT -".
tunnelled() { grep -sqE "^TCP_TUNNEL 200 CONNECT localhost:$port " "$access_log"; }

# Nothing but the desktop's settings may name the proxy.
for name in http_proxy HTTP_PROXY https_proxy HTTPS_PROXY ftp_proxy FTP_PROXY all_proxy \
            ALL_PROXY no_proxy NO_PROXY socks_proxy SOCKS_PROXY; do
    unset "$name"
done
unset GNOME_DESKTOP_SESSION_ID KDE_FULL_SESSION KDE_SESSION_VERSION
# A desktop of its own: dconf writes under the work folder, not the user's.
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
       XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data"
mkdir -m 0700 "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
export XDG_CURRENT_DESKTOP=GNOME DESKTOP_SESSION=gnome GSETTINGS_BACKEND=dconf

start_xvfb -screen 0 1024x768x24 || fail "Xvfb did not start"

start_devservice "$devservice" "$port" "$state_dir" || fail "$service_problem"

"$run_squid" >"$work/squid.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^access_log ' "$work/squid.out" || fail "squid did not start"
squid_port=$(sed -n 's/^port //p' "$work/squid.out")
access_log=$(sed -n 's/^access_log //p' "$work/squid.out")
echo "squid on 127.0.0.1:$squid_port"

# The session: GNOME's manual proxy for HTTPS, then the client in the same
# process. Its pid goes to the work folder first: the clean-up ends it, and
# dbus-run-session then ends its bus by itself (killing dbus-run-session
# would leave the bus behind).
cat >"$work/session.sh" <<'SESSION'
set -eu
squid_port=$1 client=$2 work=$3 service_port=$4
echo $$ >"$work/session.pid"
echo "$DBUS_SESSION_BUS_ADDRESS" >"$work/session.bus"
gsettings set org.gnome.system.proxy mode 'manual'
gsettings set org.gnome.system.proxy.https host '127.0.0.1'
gsettings set org.gnome.system.proxy.https port "$squid_port"
gsettings set org.gnome.system.proxy ignore-hosts '@as []'
echo "GNOME proxy: mode $(gsettings get org.gnome.system.proxy mode)," \
     "https $(gsettings get org.gnome.system.proxy.https host):$(gsettings get org.gnome.system.proxy.https port)," \
     "ignore-hosts $(gsettings get org.gnome.system.proxy ignore-hosts)"
echo "session ready"
exec "$client"
SESSION
dbus-run-session -- bash "$work/session.sh" "$squid_port" "$client" "$work" "$port" >"$work/client.log" 2>&1 &
session_pid=$!
wait_for 15 test -s "$work/session.pid" || fail "the D-Bus session did not start"
client_pid=$(cat "$work/session.pid")
pids+=("$client_pid")
env | grep -iE '^[a-z_]*_proxy=' && fail "a proxy variable is set"
wait_for 25 grep -qx "session ready" "$work/client.log" || fail "GNOME's proxy settings were not set"
grep -qF "GNOME proxy: mode 'manual', https '127.0.0.1':$squid_port" "$work/client.log" ||
    fail "GNOME's proxy settings did not take"
grep -E '^GNOME proxy' "$work/client.log"

window=$(timeout 15 xdotool search --sync --onlyvisible --name '^Veltrane AI Client$' | sed -n 1p) ||
    fail "no window titled 'Veltrane AI Client'"

xdotool mousemove --window "$window" 200 278 click 1
wait_for 10 log_has 'POST /api/v1/client/connect [0-9a-f-]{36} 200' ||
    fail "no connect request after the click"
wait_for 10 tunnelled || fail "the connect did not go through squid"
echo "connected through squid: $(grep -cE "^TCP_TUNNEL 200 CONNECT localhost:$port " "$access_log") CONNECT(s) to localhost:$port"

# Then the desktop's setting changes, while the client runs, to a PAC file
# whose server accepts and never answers: the next ping's proxy lookup is
# stuck. The window closed then ends the client with status 0 once that
# handler's 4.5 s are over, and leaves no PAC evaluator behind.
python3 -c '
import socket, sys, time
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
    print("accepted", flush=True)
' >"$work/silent.out" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/silent.out" || fail "the silent PAC server did not start"
silent_port=$(head -n1 "$work/silent.out")
helper=$(cd "$(dirname "$client")/../libexec/veltrane-client" && pwd -P)/veltrane-pac-evaluator
# This client's evaluators only (each is told its client's process id), not
# those of other tests of the same build.
helpers() {
    for exe in /proc/[0-9]*/exe; do
        [ "$(readlink "$exe" 2>/dev/null)" = "$helper" ] &&
            [ "$(tr '\0' '\n' <"${exe%/exe}/cmdline" 2>/dev/null | sed -n 2p)" = "$client_pid" ] &&
            echo "${exe%/exe}"
    done
}
DBUS_SESSION_BUS_ADDRESS=$(cat "$work/session.bus") bash -c "
    gsettings set org.gnome.system.proxy autoconfig-url 'http://127.0.0.1:$silent_port/stall.pac' &&
    gsettings set org.gnome.system.proxy mode 'auto'" || fail "could not change GNOME's proxy settings"
wait_for 15 grep -qx accepted "$work/silent.out" || fail "the next ping did not ask the PAC server"
"$close_window" "$window" || fail "could not send WM_DELETE_WINDOW"
start=$SECONDS
wait_for 7 bash -c "! kill -0 $client_pid 2>/dev/null" || fail "client still running 7 s after close"
echo "closed after $((SECONDS - start)) s while a lookup was stuck"
set +e
wait "$session_pid"
status=$?
set -e
[ "$status" -eq 0 ] || fail "the client ended with status $status"
[ -z "$(helpers)" ] || fail "PAC evaluators left running: $(helpers)"
echo "closed with status 0, no PAC evaluator left"
