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

# Under the sanitizers, VELTRANE_CLIENT_PRELOAD names the libraries that the
# client runs with, ":" between them (libasan first, then a dlclose() that
# keeps every library loaded until LeakSanitizer's exit-time check); start the
# client as "${client_launch[@]}" "$client". LD_PRELOAD splits paths at
# spaces, so each library goes in through a link in $work under its own
# name (libasan checks that its name comes first).
client_launch=()
if [ -n "${VELTRANE_CLIENT_PRELOAD:-}" ]; then
    preload=
    IFS=: read -ra preload_libraries <<<"$VELTRANE_CLIENT_PRELOAD"
    for index in "${!preload_libraries[@]}"; do
        mkdir "$work/preload-$index"
        ln -s "${preload_libraries[$index]}" "$work/preload-$index/${preload_libraries[$index]##*/}"
        preload+="${preload:+:}$work/preload-$index/${preload_libraries[$index]##*/}"
    done
    if [[ $preload == *[[:space:]]* ]]; then
        echo "FAIL: the preload path '$preload' holds a space; set TMPDIR to a folder without one" >&2
        exit 1
    fi
    client_launch=(env "LD_PRELOAD=$preload")
fi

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
    # A restart's wait must not read the last service's "listening on"; the
    # log is emptied here rather than removed, so that the wait below never
    # looks before the service's shell has opened it (grep would say "No such
    # file or directory").
    : >"$work/service.log"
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
