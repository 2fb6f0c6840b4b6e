#!/usr/bin/env bash
# The main job on the built-in demo job component, under Wine's service control manager:
# installs what is missing, builds the release preset, makes a private Wine prefix, registers
# the demo component and the service, starts it with an interval of 1 minute and shows the
# service's messages and the job's runs as they happen. At the end, or on Ctrl-C, it stops the
# service, unregisters everything and ends the prefix's Wine server.
#
# Usage: ./run-demo.sh [MINUTES]     (or DEMO_MINUTES=N; default 3, at most 60)
# It watches for MINUTES minutes after the start, plus 15 s so that the last run falls inside.
# Needs no terminal: it reads nothing from standard input.
set -uo pipefail
cd "$(dirname "$0")"
root=$PWD

minutes=${1:-${DEMO_MINUTES:-3}}
if ! [[ $minutes =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ] || [ "$minutes" -gt 60 ]; then
    echo "usage: $0 [MINUTES]   (a whole number from 1 to 60; default 3)" >&2
    exit 2
fi

service_name="Marl Orvanta Generate Self Billed Invoice Service"
bin=$root/build/release/bin
prefix=$root/build/demo-prefix
trace=$root/build/demo-trace.log   # Wine's trace of the session, with the event-log messages
job_log=$root/build/demo-job.log   # one line per Run of the demo job component
fifo=$root/build/demo-keeper.fifo
ready=$root/build/demo-keeper.ready

say() { echo "[demo] $*"; }
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }

# ---- build ----------------------------------------------------------------------------------
tools/install-deps.sh || exit 1
cmake --preset release >/dev/null || exit 1
cmake --build --preset release || exit 1

export WINEPREFIX=$prefix
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
quiet() { timeout 120 "$@" </dev/null >/dev/null 2>&1; }

# ---- clean-up, whatever ends the demo -------------------------------------------------------
keeper_pid=
holder_pid=
followers=()
registered_demo=0
registered_service=0
started=0
cleaned=0

service_state() {
    timeout 60 wine sc query "$service_name" </dev/null 2>/dev/null |
        sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' | head -n 1
}

cleanup() {
    [ $cleaned -eq 1 ] && return
    cleaned=1
    # A second Ctrl-C must not cut the clean-up short; every step below is bounded.
    trap '' INT TERM HUP
    echo
    if [ $started -eq 1 ]; then
        say "stopping the service (a running job finishes first)"
        quiet wine sc stop "$service_name"
        state=
        for _ in $(seq 1 60); do
            state=$(service_state)
            [ "$state" = STOPPED ] || [ -z "$state" ] && break
            sleep 2
        done
        say "service state: ${state:-unknown}"
        [ "$state" = STOPPED ] || stop_failed=1
    fi
    if [ $registered_service -eq 1 ]; then
        say "unregistering the service (TovrinGenerateSBInvSVC.EXE -UnregServer)"
        quiet wine "$bin/TovrinGenerateSBInvSVC.EXE" -UnregServer || say "-UnregServer failed"
    fi
    if [ $registered_demo -eq 1 ]; then
        say "unregistering the demo job component"
        quiet wine 'C:\windows\syswow64\regsvr32.exe' /u /s "$(winpath "$bin/DemoJob.dll")"
        quiet wine 'C:\windows\syswow64\reg.exe' delete 'HKLM\SOFTWARE\TovrinDemoJob' /f
    fi
    # Ends the process that kept the session alive, then the session's server.
    [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
    if [ -n "$keeper_pid" ]; then
        timeout 20 tail --pid="$keeper_pid" -f /dev/null 2>/dev/null
    fi
    timeout 30 wineserver -w >/dev/null 2>&1
    # Whatever is still there (a Ctrl-C during wineboot, a keeper that hung) ends here.
    timeout 30 wineserver -k >/dev/null 2>&1
    sleep 1 # lets the followers print the last lines
    for pid in "${followers[@]}"; do
        kill -- -"$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -f "$fifo" "$ready"
    [ $started -eq 1 ] && say "job runs: $(job_runs); job log: build/demo-job.log; Wine trace: build/demo-trace.log"
    say "done; nothing of the demo is left running"
}

job_runs() {
    local n
    n=$(grep -c ' Run(' "$job_log" 2>/dev/null)
    echo "${n:-0}"
}

stop_failed=0
interrupted=0
trap 'interrupted=1; exit 130' INT TERM HUP
trap cleanup EXIT

# ---- a fresh prefix -------------------------------------------------------------------------
if [ -d "$prefix" ]; then
    timeout 30 wineserver -k >/dev/null 2>&1
    rm -rf "$prefix"
fi
say "making a private Wine prefix in build/demo-prefix (about 20 s)"
mkdir -p "$prefix"
timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || { say "wineboot failed"; exit 1; }
# Without this wait the first StartService in a new prefix can fail with 1053.
timeout 120 wineserver -w

# ---- the session ----------------------------------------------------------------------------
# The session's first process decides where the services' stderr and trace go, and when the
# last ordinary process of a session ends, Wine shuts the services down: so a first process
# reads a pipe until the demo ends it, in a session of its own so Ctrl-C does not reach it.
# The pipe's writer is bounded too, so even a killed demo does not keep Wine running forever.
: >"$trace"
: >"$job_log"
rm -f "$fifo"
mkfifo "$fifo"
setsid sleep $((minutes * 60 + 900)) >"$fifo" </dev/null &
holder_pid=$!
: >"$ready"
WINEDEBUG=-all,fixme+advapi,trace+eventlog setsid wine cmd /c "echo ready& set /p keep=" <"$fifo" >"$ready" \
    2>>"$trace" &
keeper_pid=$!
# Any other Wine process started before the keeper is up could start the session's services
# itself, and their messages would go to its stderr instead of the trace. The keeper prints
# only once its session start-up (services included) is done.
for _ in $(seq 1 600); do
    grep -q ready "$ready" 2>/dev/null && break
    kill -0 "$keeper_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q ready "$ready" 2>/dev/null || { say "the Wine session did not start"; exit 1; }

setsid bash -c 'tail -n +1 -F "$0" 2>/dev/null |
    sed -un "s/^.*trace:eventlog:ReportEventW L\"\(.*\)\"\$/[service] \1/p"' "$trace" </dev/null &
followers+=($!)
setsid bash -c 'tail -n +1 -F "$0" 2>/dev/null | sed -u "s/\r\$//; s/^/[job] /"' "$job_log" </dev/null &
followers+=($!)

say "registering the demo job component (DemoJob.dll, log: build/demo-job.log)"
quiet wine 'C:\windows\syswow64\reg.exe' add 'HKLM\SOFTWARE\TovrinDemoJob' /v LogFile /t REG_SZ \
    /d "$(winpath "$job_log")" /f || { say "could not write the demo's settings"; exit 1; }
registered_demo=1
DEMO_JOB_ALLOW_REGISTER=1 quiet wine 'C:\windows\syswow64\regsvr32.exe' /s "$(winpath "$bin/DemoJob.dll")" ||
    { say "registering DemoJob.dll failed"; exit 1; }

say "registering the service (TovrinGenerateSBInvSVC.EXE -Service)"
registered_service=1
quiet wine "$bin/TovrinGenerateSBInvSVC.EXE" -Service
rc=$?
[ $rc -eq 0 ] || { say "-Service failed with exit code $rc"; exit 1; }

say "starting \"$service_name\" with an interval of 1 minute (sc start ... 1)"
started=1
quiet wine sc start "$service_name" 1 || { say "sc start failed"; exit 1; }

# ---- watching -------------------------------------------------------------------------------
limit=$((minutes * 60 + 15))
say "watching for $minutes min; the first run comes 1 minute after the start; Ctrl-C ends the demo"
begin=$(date +%s)
last_state=
last_note=0
while :; do
    now=$(date +%s)
    elapsed=$((now - begin))
    [ $elapsed -ge $limit ] && break
    state=$(service_state)
    if [ "$state" != "$last_state" ]; then
        echo "[state] ${state:-unknown}"
        last_state=$state
    fi
    if [ $((elapsed - last_note)) -ge 15 ]; then
        say "$(printf '%d:%02d of %d:%02d' $((elapsed / 60)) $((elapsed % 60)) $((limit / 60)) $((limit % 60))), service ${state:-unknown}, job runs: $(job_runs)"
        last_note=$elapsed
    fi
    sleep 3
done

trap - INT TERM HUP
runs=$(job_runs)
cleanup
if [ "$runs" -eq 0 ]; then
    say "no job run was seen"
    exit 1
fi
[ $stop_failed -eq 0 ] || exit 1
exit 0
