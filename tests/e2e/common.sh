# Sourced by the end-to-end scripts: a private work folder that goes with the
# script, processes that end with it, a bounded wait, and a private X server.

work=$(mktemp -d)
chmod 0700 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds.
wait_for() {
    local deadline=$((SECONDS + $1)); shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# start_xvfb [XVFB OPTIONS...]: starts an X server on a free display and
# exports DISPLAY for it.
start_xvfb() {
    rm -f "$work/display"
    exec 3>"$work/display"
    Xvfb -displayfd 3 "$@" -nolisten tcp >>"$work/xvfb.log" 2>&1 &
    pids+=($!)
    exec 3>&-
    wait_for 10 test -s "$work/display" || return 1
    DISPLAY=":$(head -n1 "$work/display")"
    export DISPLAY
}

# start_devservice DEVSERVICE PORT STATE_DIR: starts the development service
# on PORT, logging to $work/service.log, and waits until it listens; sets
# service_pid. When it doesn't, returns 1 with the reason in service_problem,
# saying so when something else holds the port.
start_devservice() {
    local port=$2 deadline=$((SECONDS + 10)) reason
    # A restart's wait must not read the last service's "listening on".
    rm -f "$work/service.log"
    "$1" --port "$port" --state-dir "$3" >"$work/service.log" 2>&1 &
    service_pid=$!
    pids+=("$service_pid")
    until grep -q '^listening on' "$work/service.log"; do
        if ! kill -0 "$service_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
            reason=$(grep -m1 '^veltrane-devservice: ' "$work/service.log" || true)
            service_problem="the development service did not start on port $port: ${reason:-no answer within 10 s}"
            if grep -q 'Address already in use' "$work/service.log"; then
                service_problem+=". Something else holds the port, perhaps another test run;"
                service_problem+=" configure this build folder again to choose a free one,"
                service_problem+=" or set VELTRANE_E2E_PORT"
            fi
            return 1
        fi
        sleep 0.1
    done
}
