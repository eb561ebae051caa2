#!/usr/bin/env bash
# Runs every benchmark and prints its figures:
#   bench/run_benchmarks.sh BUILD_DIR [--quick]
# --quick is the smoke mode CI uses: few requests and runs, 12 s connected.
# Needs Xvfb for the desktop figures; the figures are printed, not judged,
# except that every program must run to its end.
set -euo pipefail
build=$(realpath "$1")
quick=${2:-}
requests=200 soak=10000 service_pings=40000 runs=15 seconds=60
if [ "$quick" = "--quick" ]; then
    requests=20 soak=1000 service_pings=2000 runs=3 seconds=12
fi

echo "== requests"
"$build/bench/bench_requests" --requests "$requests"
echo
echo "== proxy lookup (the PAC evaluator)"
if [ "$quick" = "--quick" ]; then
    "$build/bench/bench_proxy_helper" --starts 5 --lookups 40
else
    "$build/bench/bench_proxy_helper"
fi
echo
echo "== soak"
"$build/bench/bench_soak" --requests "$soak"
echo
echo "== development service soak"
"$build/bench/bench_devservice" "$build/devservice/veltrane-devservice" --pings "$service_pings"
echo

work=$(mktemp -d)
# The windows get a private runtime folder: without one Qt makes
# /tmp/runtime-$USER, which would outlive the run.
mkdir -m 0700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
xvfb_pid=
cleanup() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
exec 3>"$work/display"
# -noreset keeps the root window's properties when the last client leaves.
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

echo "== start-up and memory"
"$build/bench/bench_desktop" startup "$runs" "$build/src/veltrane-client" \
    "$build/bench/floor_window_gio" "$build/bench/floor_window_libcurl" \
    "$build/bench/floor_window" "$build/bench/bare_window"
echo
if [ -x "$build/bench/floor_client" ]; then
    echo "== start-up with and without an accessibility bus (Qt 5)"
    "$(dirname "$0")/bench_accessibility.sh" "$build" "$runs"
    echo
fi
echo "== connected"
"$build/bench/bench_desktop" idle "$seconds" "$build/e2e-client/veltrane-client" \
    "$build/devservice/veltrane-devservice" "$build/tests/e2e/devservice-state" \
    "$(cat "$build/tests/e2e/service-port")"
