#!/usr/bin/env bash
# Runs one test group in a private Wine prefix of its own, copied from the template, and
# removes the prefix and ends its wineserver afterwards, whatever happened.
#
# Usage: in-prefix.sh TEMPLATE_DIR TIMEOUT_SECONDS PROGRAM.exe [ARGS...]
#
# The group's wineserver session starts with a first process whose stderr is the trace log,
# so services started later in the session trace there too (their event-log messages above
# all). The program sees:
#   TEST_TRACE_LOG  the trace log, as a Windows path
#   TEST_BIN_DIR    the folder of the program (and of the product and the demo component)
set -uo pipefail
template=$1
limit=$2
shift 2
program=$1
shift

[ -f "$template/.ready" ] || { echo "in-prefix: template prefix $template is not ready" >&2; exit 2; }

root=$(dirname "$template")/groups
mkdir -p "$root"
prefix=$(mktemp -d "$root/prefix.XXXXXX")
trace=$prefix.trace.log
export WINEPREFIX=$prefix
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix" "$trace"
}
trap cleanup EXIT

# The system files are only read, so they are shared by hard links; the registry files are
# real copies, since each group changes its own registry.
cp -al "$template/." "$prefix/"
for f in "$prefix"/*.reg; do
  cp --remove-destination "$template/$(basename "$f")" "$f"
done

# What a service's event log and the message boxes look like under Wine's trace.
export WINEDEBUG=-all,fixme+advapi,trace+eventlog
: >"$trace"
timeout 60 wineserver -p0 >/dev/null 2>&1 || true
timeout 60 wine cmd /c exit 0 >>"$trace" 2>&1 </dev/null
export TEST_TRACE_LOG="Z:$(echo "$trace" | tr / '\\')"
export TEST_BIN_DIR="Z:$(dirname "$(readlink -f "$program")" | tr / '\\')"

timeout --kill-after=10 "$limit" wine "$program" "$@" 2>>"$trace" </dev/null
rc=$?
if [ $rc -ne 0 ]; then
  [ $rc -eq 124 ] && echo "in-prefix: $program ran past its limit of $limit s" >&2
  echo "---- last lines of the Wine trace ----" >&2
  tail -n 60 "$trace" >&2
fi
exit $rc
