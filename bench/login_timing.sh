#!/usr/bin/env bash
# Measures how long `ravelctl api login` takes when the first of two servers refuses connections and when it
# accepts but never answers, against the reference service on loopback. Run it inside a private network
# namespace:  bash scripts/in-netns.sh bash bench/login_timing.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build="${1:-build}"
runs="${2:-3}"
stage="$(cd "$build" && pwd)/stage"
work="$(mktemp -d)"
first=127.0.0.21
second=127.0.0.22
refsvc_pid=
cleanup() {
    [ -n "$refsvc_pid" ] && kill "$refsvc_pid" 2>/dev/null && wait "$refsvc_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

start_refsvc() {  # start_refsvc ADDR...
    local args=()
    for a in "$@"; do args+=(--api "$a"); done
    rm -f "$work/ready"
    "$stage/refsvc" "${args[@]}" --control "unix:$work/control" --ready-file "$work/ready" \
        --owner-pid $$ >"$work/refsvc.out" 2>&1 &
    refsvc_pid=$!
    for _ in $(seq 100); do [ -s "$work/ready" ] && return 0; sleep 0.1; done
    echo "refsvc did not start" >&2
    cat "$work/refsvc.out" >&2
    exit 1
}

stop_refsvc() {
    kill "$refsvc_pid" && wait "$refsvc_pid" 2>/dev/null || true
    refsvc_pid=
}

control() {  # control PATH JSON
    "$stage/refsvc" probe http "http://localhost$1" --data "$2" --unix "$work/control" >/dev/null
}

# One login; prints the seconds it took and checks it succeeded.
login_seconds() {
    local state="$work/state.$RANDOM"
    mkdir -p "$state"
    local t0 t1 rc=0
    t0=$(date +%s%N)
    printf 'free1pass\n' | RAVEL_STATE_DIR="$state" "$stage/ravelctl" api login --user free1 --password-stdin \
        --server "$first" --server "$second" >"$work/login.out" 2>&1 || rc=$?
    t1=$(date +%s%N)
    rm -rf "$state"
    if [ "$rc" -ne 0 ] || ! grep -q '^result=00$' "$work/login.out"; then
        echo "login failed (exit $rc):" >&2
        cat "$work/login.out" >&2
        exit 1
    fi
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}

measure() {  # measure LABEL
    local times=()
    for _ in $(seq "$runs"); do times+=("$(login_seconds)"); done
    printf '%-52s %s s\n' "$1" "${times[*]}"
}

echo "web API time-out 5000 ms: libcurl 5 s, then the fallback client 5 s; $runs runs each"
start_refsvc "$first" "$second"
measure "both servers answer (first answers):"
stop_refsvc

start_refsvc "$second"
measure "first server refuses connections:"
stop_refsvc

start_refsvc "$first" "$second"
control /faults "{\"path\": \"*\", \"server\": \"$first\", \"mode\": \"hang\", \"seconds\": 60}"
measure "first server accepts and never answers:"
stop_refsvc
