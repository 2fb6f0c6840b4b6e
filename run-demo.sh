#!/usr/bin/env bash
# The main job on the built-in demo job component, under Wine's service control manager:
# installs what is missing, builds the release preset, makes a private 64-bit Wine prefix, as
# on a server (a copy of the test bed's 64-bit template prefix when the tests have made one),
# registers the demo component
# and the service, starts it with an interval of 1 minute and shows the service's messages and
# the job's runs as they happen. At the end, or on Ctrl-C, it stops the service, unregisters
# everything and ends the prefix's Wine server. Killed outright, it leaves no Wine process of
# its prefix behind either: the session ends by itself within seconds.
#
# Usage: ./run-demo.sh [MINUTES]     (or DEMO_MINUTES=N; default 3, at most 60)
# It watches for MINUTES minutes after the start, plus 15 s so that the last run falls inside.
# Needs no terminal: it reads nothing from standard input. Its output may go through a pipe
# (`./run-demo.sh 2>&1 | tee demo.log`): Ctrl-C ends the reader too, and the clean-up still runs
# whole, its lines going nowhere.
# For the test bed: DEMO_BIN=<folder of the built programs> runs those (nothing is installed or
# built), DEMO_WORK=<folder> holds the prefix and the logs instead of build/.
set -uo pipefail
cd "$(dirname "$0")"
root=$PWD

minutes=${1:-${DEMO_MINUTES:-3}}
if ! [[ $minutes =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ] || [ "$minutes" -gt 60 ]; then
    echo "usage: $0 [MINUTES]   (a whole number from 1 to 60; default 3)" >&2
    exit 2
fi

service_name="Marl Orvanta Generate Self Billed Invoice Service"
bin=${DEMO_BIN:-$root/build/release/bin}
work=${DEMO_WORK:-$root/build}
prefix=$work/demo-prefix
template=$(dirname "$bin")/wine/template64 # the test bed's, when the tests have made it
trace=$work/demo-trace.log   # Wine's trace of the session, with the event-log messages
job_log=$work/demo-job.log   # one line per Run of the demo job component
shown=${work#"$root"/}       # the folder as the lines below name it

. "$root/tools/wine-env.sh"
say() { echo "[demo] $*"; }

# ---- build ----------------------------------------------------------------------------------
if [ -z "${DEMO_BIN:-}" ]; then
    tools/install-deps.sh || exit 1
    export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
    cmake --preset release >/dev/null || exit 1
    cmake --build --preset release || exit 1
fi
mkdir -p "$work"

wine_env "$prefix"
quiet() { timeout 120 "$@" </dev/null >/dev/null 2>&1; }

# ---- clean-up, whatever ends the demo -------------------------------------------------------
# The Wine session lives as long as its keeper, a first process that reads its standard input
# until end of file. Only this script holds the write end of that pipe, so however the script
# ends, even by SIGKILL with no clean-up at all, the kernel closes it: the keeper ends, Wine
# shuts the session's services down and the server ends with them.
keeper_pid=
keeper_in=
followers=()
registered_demo=0
registered_service=0
started=0
cleaned=0

service_state() {
    timeout 60 "$WINE" sc query "$service_name" </dev/null 2>/dev/null |
        sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' | head -n 1
}

cleanup() {
    [ $cleaned -eq 1 ] && return
    cleaned=1
    # A second Ctrl-C must not cut the clean-up short; every step below is bounded. Under a pipe
    # whose reader Ctrl-C has ended, every line written would kill the script by SIGPIPE: ignored,
    # a write just fails.
    trap '' INT TERM HUP PIPE
    echo
    if [ $started -eq 1 ]; then
        say "stopping the service (a running job finishes first)"
        quiet "$WINE" sc stop "$service_name"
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
        quiet "$WINE" "$bin/TovrinGenerateSBInvSVC.EXE" -UnregServer || say "-UnregServer failed"
    fi
    if [ $registered_demo -eq 1 ]; then
        say "unregistering the demo job component"
        quiet "$WINE" 'C:\windows\syswow64\regsvr32.exe' /u /s "$(wine_path "$bin/DemoJob.dll")"
        quiet "$WINE" 'C:\windows\syswow64\reg.exe' delete 'HKLM\SOFTWARE\TovrinDemoJob' /f
    fi
    # End of file for the keeper ends the session, as a killed script would.
    if [ -n "$keeper_in" ]; then
        { exec {keeper_in}>&-; } 2>/dev/null # closed already if the keeper is gone
        timeout 20 tail --pid="$keeper_pid" -f /dev/null 2>/dev/null
    fi
    timeout 30 "$WINESERVER" -w >/dev/null 2>&1
    # Whatever is still there (a Ctrl-C during wineboot, a keeper that hung) ends here.
    wine_end
    sleep 1 # lets the followers print the last lines
    for pid in "${followers[@]}"; do
        kill -- -"$pid" 2>/dev/null
    done
    wait 2>/dev/null
    [ $started -eq 1 ] && say "job runs: $(job_runs); job log: $shown/demo-job.log; Wine trace: $shown/demo-trace.log"
    say "done; nothing of the demo is left running"
}

job_runs() {
    local n
    n=$(grep -c ' Run(' "$job_log" 2>/dev/null)
    echo "${n:-0}"
}

stop_failed=0
trap 'exit 130' INT TERM HUP
# The reader of a pipe gone (ended by the same Ctrl-C, or on its own): clean up as for Ctrl-C.
trap 'exit 141' PIPE
trap cleanup EXIT

# ---- a fresh prefix -------------------------------------------------------------------------
if [ -d "$prefix" ]; then
    wine_end
    rm -rf "$prefix"
fi
if [ -f "$template/.ready" ]; then
    say "copying the test bed's Wine prefix to $shown/demo-prefix"
    wine_copy_template "$template" || { say "copying $template failed"; exit 1; }
else
    say "making a private Wine prefix in $shown/demo-prefix (about 20 s)"
    # 64-bit: the 32-bit tools below are the ones in syswow64, as on a server.
    WINEARCH=win64 wine_make_prefix || { say "making the prefix failed"; exit 1; }
fi

# ---- the session ----------------------------------------------------------------------------
# The session's first process decides where the services' stderr and trace go, so the keeper
# is that process, in a session of its own so that Ctrl-C does not reach it. The server lingers
# for no time after the keeper, the last process, is gone.
: >"$trace"
: >"$job_log"
coproc KEEPER { wine_session "$trace" 0 setsid "$WINE" cmd /c "echo ready& set /p keep="; }
keeper_pid=$KEEPER_PID
keeper_out=${KEEPER[0]}
keeper_in=${KEEPER[1]}
# Any other Wine process started before the keeper is up could start the session's services
# itself, and their messages would go to its stderr instead of the trace. The keeper prints
# only once its session start-up (services included) is done.
line=
read -r -t 120 -u "$keeper_out" line
[[ $line == ready* ]] || { say "the Wine session did not start"; exit 1; }

# Each follower ends by itself once this script is gone, however it ended.
follow() {
    setsid bash -c 'tail -n +1 -F --pid="$2" "$0" 2>/dev/null | sed -un "$1"' "$1" "$2" $$ </dev/null &
    followers+=($!)
}
follow "$trace" 's/^.*trace:eventlog:ReportEventW L"\(.*\)"$/[service] \1/p'
follow "$job_log" 's/\r$//; s/^/[job] /p'

say "registering the demo job component (DemoJob.dll, log: $shown/demo-job.log)"
quiet "$WINE" 'C:\windows\syswow64\reg.exe' add 'HKLM\SOFTWARE\TovrinDemoJob' /v LogFile /t REG_SZ \
    /d "$(wine_path "$job_log")" /f || { say "could not write the demo's settings"; exit 1; }
registered_demo=1
DEMO_JOB_ALLOW_REGISTER=1 quiet "$WINE" 'C:\windows\syswow64\regsvr32.exe' /s "$(wine_path "$bin/DemoJob.dll")" ||
    { say "registering DemoJob.dll failed"; exit 1; }

say "registering the service (TovrinGenerateSBInvSVC.EXE -Service)"
registered_service=1
quiet "$WINE" "$bin/TovrinGenerateSBInvSVC.EXE" -Service
rc=$?
[ $rc -eq 0 ] || { say "-Service failed with exit code $rc"; exit 1; }

say "starting \"$service_name\" with an interval of 1 minute (sc start ... 1)"
started=1
quiet "$WINE" sc start "$service_name" 1 || { say "sc start failed"; exit 1; }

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

trap - INT TERM HUP PIPE
runs=$(job_runs)
cleanup
if [ "$runs" -eq 0 ]; then
    say "no job run was seen"
    exit 1
fi
[ $stop_failed -eq 0 ] || exit 1
exit 0
