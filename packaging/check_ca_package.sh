#!/usr/bin/env bash
# A package built with VELTRANE_CA_BUNDLE carries its authorities. This builds
# one for a development service on loopback, deletes the PEM file it was
# built from, installs it, and has the installed client connect in a real X
# server. The machine is left as it was found.
#   packaging/check_ca_package.sh DEVSERVICE
# VELTRANE_CA_CHECK_BUILD_DIR names the build folder (the package is built in
# its -release; default: one in the check's temporary folder).
set -euo pipefail
devservice=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/..")
# shellcheck source=packaging/install_for_check.sh
source "$source_dir/packaging/install_for_check.sh"
# A port that nothing holds, so that two checks, or tests, can run side by side.
port=${VELTRANE_CHECK_PORT:-$(cmake -P "$source_dir/cmake/FreePort.cmake")}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$devservice" --state-dir "$work/state" --prepare-only >/dev/null
cp "$work/state/ca.pem" "$work/authorities.pem"
ca_build=$(realpath -m "${VELTRANE_CA_CHECK_BUILD_DIR:-$work/build}")
BUILD_DIR=$ca_build "$source_dir/dev" package -DVELTRANE_SERVER_URL="https://localhost:$port" \
    -DVELTRANE_CA_BUNDLE="$work/authorities.pem" >"$work/package.log" 2>&1 ||
    { cat "$work/package.log" >&2; fail "the package did not build"; }
rm "$work/authorities.pem"
deb=$(ls "$ca_build"-release/veltrane-client_*.deb)
grep -q 'built in from the file authorities.pem' \
    <(zcat "$ca_build-release/packaging/veltrane-client.1.gz") ||
    fail "the manual page does not name the built-in authorities"
install_for_check "$deb" "$work"

pids=()
stop_all() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    restore_machine
}
trap stop_all EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

"$devservice" --port "$port" --state-dir "$work/state" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -qs '^listening on' "$work/service.log" && break; sleep 0.1; done
grep -q '^listening on' "$work/service.log" ||
    { cat "$work/service.log" >&2; fail "the development service did not start on port $port"; }

# A runtime folder of its own: without one, Qt would make /tmp/runtime-$USER and leave it.
mkdir -m 0700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" /usr/bin/veltrane-client >"$work/client.log" 2>&1 &
pids+=($!)
window=$(timeout 15 xdotool search --sync --onlyvisible --name '^Veltrane AI Client$' | sed -n 1p) ||
    fail "the installed client opened no window"
xdotool mousemove --window "$window" 200 278 click 1
for _ in $(seq 100); do
    grep -qE 'POST /api/v1/client/connect [0-9a-f-]{36} 200' "$work/service.log" && break
    sleep 0.1
done
grep -qE 'POST /api/v1/client/connect [0-9a-f-]{36} 200' "$work/service.log" ||
    { cat "$work/service.log" "$work/client.log" >&2; fail "the installed client did not connect"; }
echo "CA package check passed: built in from a file that is gone, the installed client connected"
