#!/usr/bin/env bash
# Runs one test group, a GoogleTest program, in a private Wine prefix of its own, copied from
# the template, and afterwards ends the prefix's Wine server and removes the prefix, whatever
# happened.
#
# Usage: in-prefix.sh TEMPLATE_DIR GROUP TIMEOUT_SECONDS PROGRAM.exe [ARGS...]
#
# The program is the first process of the prefix's server session and its stderr is the trace
# log, so services started later in the session trace there too (their event-log messages
# above all). The program sees:
#   TEST_TRACE_LOG  the trace log, as a Windows path
#   TEST_BIN_DIR    the folder of the program (and of the product and the demo component)
# $WINE names the wine to run (tools/wine-env.sh; the wine on PATH when it is not set).
#
# The group fails when the program does, and also when it selected no test: a filter that
# matches nothing is a deleted test nobody chose. (GoogleTest 1.17 and later do this
# themselves with --gtest_fail_if_no_test_selected; Debian 12's 1.12 has no such flag.) A failed group keeps its trace and its
# GoogleTest report in TEMPLATE_DIR/../failed/GROUP.trace.log and GROUP.xml.
set -uo pipefail
template=$1
group=$2
limit=$3
shift 3
program=$1
shift

. "$(dirname "$0")/../../tools/wine-env.sh"

[ -f "$template/.ready" ] || { echo "in-prefix: template prefix $template is not ready" >&2; exit 2; }

wine_root=$(dirname "$template")
mkdir -p "$wine_root/groups"
prefix=$(mktemp -d "$wine_root/groups/$group.XXXXXX")
trace=$prefix.trace.log
report=$prefix.xml
wine_env "$prefix"
cleanup() {
  wine_end
  rm -rf "$prefix" "$trace" "$report"
}
trap cleanup EXIT

wine_copy_template "$template" || { echo "in-prefix: could not copy $template" >&2; exit 2; }

: >"$trace"
export TEST_TRACE_LOG=$(wine_path "$trace")
export TEST_BIN_DIR=$(wine_path "$(dirname "$(readlink -f "$program")")")

# The report goes by argument, not by environment, so that no child program writes one.
wine_session "$trace" 0 timeout --kill-after=10 "$limit" \
  "$WINE" "$program" "$@" --gtest_output="xml:$(wine_path "$report")" </dev/null
rc=$?
if [ $rc -eq 0 ]; then
  # The report's first count is of the tests the filter selected, skipped ones included.
  if [ ! -s "$report" ]; then
    echo "in-prefix: $program exited with 0 but wrote no test report" >&2
    rc=3
  elif grep -q '<testsuites tests="0"' "$report"; then
    echo "in-prefix: no test of $program matches the arguments: $*" >&2
    rc=3
  fi
fi
if [ $rc -eq 0 ]; then
  # What an earlier failed run kept no longer describes this group.
  rm -f "$wine_root/failed/$group.trace.log" "$wine_root/failed/$group.xml"
else
  [ $rc -eq 124 ] && echo "in-prefix: $program ran past its limit of $limit s" >&2
  # A service left running would still write to the trace: the session ends first.
  wine_end
  echo "---- last lines of the Wine trace ----" >&2
  tail -n 60 "$trace" >&2
  mkdir -p "$wine_root/failed"
  mv -f "$trace" "$wine_root/failed/$group.trace.log"
  [ -f "$report" ] && mv -f "$report" "$wine_root/failed/$group.xml"
  echo "in-prefix: the whole trace is in $wine_root/failed/$group.trace.log" >&2
fi
exit $rc
