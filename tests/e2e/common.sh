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
