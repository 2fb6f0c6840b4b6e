#!/usr/bin/env bash
# run-demo.sh with its output through a pipe, as `./run-demo.sh 2>&1 | tee demo.log`, interrupted
# the way a terminal's Ctrl-C interrupts it (SIGINT to the pipeline's whole process group, tee
# included) once the service runs. The clean-up must run whole although its reader is gone:
# every process of the demo ends, and the service and the demo component are unregistered
# (their keys are gone from the prefix's registry once its Wine server has saved it). A script
# killed by SIGPIPE at its first line of clean-up also leaves no process (the session ends with
# it), but leaves both registered: that is what this test tells apart.
# Usage: run-demo-pipe.sh SOURCE_DIR BIN_DIR
set -uo pipefail
source=$1
bin=$2
. "$source/tools/wine-env.sh"

work=$(mktemp -d "$(dirname "$bin")/demo-pipe.XXXXXX")
log=$work/pipe.log
group=
fail() {
    echo "run-demo-pipe: $*" >&2
    echo "---- what the pipe carried ----" >&2
    cat "$log" >&2
    exit 1
}
cleanup() {
    [ -n "$group" ] && kill -KILL -- -"$group" 2>/dev/null
    wine_env "$work/demo-prefix"
    wine_end
    rm -rf "$work"
}
trap cleanup EXIT

# The processes, other than this script, whose command line or environment names the work folder.
leftovers() {
    local pid
    for pid in /proc/[0-9]*; do
        pid=${pid#/proc/}
        [ "$pid" = $$ ] && continue
        if { tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qF "$work" ||
            tr '\0' '\n' <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$work/demo-prefix"; } 2>/dev/null; then
            echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
        fi
    done
}

: >"$log"
# A job of its own, as a terminal's foreground job is: job control gives it its own process group
# and leaves SIGINT as it is (a plain background command of a script starts with SIGINT ignored,
# which no trap could undo).
set -m
DEMO_BIN=$bin DEMO_WORK=$work bash -c '"$0" 1 2>&1 | tee "$1" >/dev/null' "$source/run-demo.sh" "$log" </dev/null &
group=$!
set +m

# Interrupted while it watches the running service.
for _ in $(seq 1 240); do
    grep -q '^\[demo\] watching' "$log" && break
    kill -0 "$group" 2>/dev/null || break
    sleep 1
done
grep -q '^\[demo\] watching' "$log" || fail "the demo did not get to watching its service"
sleep 2
kill -INT -- -"$group"

for _ in $(seq 1 180); do
    pgrep -g "$group" >/dev/null || break
    sleep 1
done
pgrep -g "$group" >/dev/null && fail "the demo still runs 180 s after Ctrl-C: $(pgrep -a -g "$group")"
for _ in $(seq 1 30); do
    [ -z "$(leftovers)" ] && break
    sleep 1
done
left=$(leftovers)
[ -z "$left" ] || fail "left behind: $left"

reg=$work/demo-prefix/system.reg
[ -f "$reg" ] || fail "no registry in the demo's prefix"
grep -q 'Marl Orvanta Generate Self Billed Invoice Service' "$reg" && fail "the service is still registered"
grep -q 'TovrinDemoJob' "$reg" && fail "the demo component's settings are still there"
grep -q 'NTService.NTServiceHandler' "$reg" && fail "the demo component is still registered"
echo "run-demo-pipe: interrupted under a pipe, the demo cleaned up: nothing left behind"
exit 0
