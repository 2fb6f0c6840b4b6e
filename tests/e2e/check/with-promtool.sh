#!/usr/bin/env bash
# Runs a test group (in-prefix.sh and its arguments) whose tests leave copies of the job check's
# metrics files in JOB_CHECK_METRICS_OUT, then checks each with `promtool check metrics`
# (format and naming rules): Wine cannot start promtool, a Linux program, from inside the group.
# The group fails when its tests fail, when a file does not pass, or when none was left.
# Usage: with-promtool.sh PROMTOOL IN-PREFIX-ARGUMENTS...
set -uo pipefail
promtool=$1
shift
here=$(dirname "$0")
. "$here/../../../tools/wine-env.sh"
out=$(mktemp -d "${TMPDIR:-/tmp}/job-check-metrics.XXXXXX")
trap 'rm -rf "$out"' EXIT
JOB_CHECK_METRICS_OUT=$(wine_path "$out")
export JOB_CHECK_METRICS_OUT
"$here/../../support/in-prefix.sh" "$@" || exit $?

rc=0
n=0
for file in "$out"/*.prom; do
  [ -f "$file" ] || continue
  n=$((n + 1))
  if ! report=$(timeout 60 "$promtool" check metrics <"$file" 2>&1); then
    echo "promtool check metrics: $(basename "$file") does not pass:" >&2
    echo "$report" >&2
    cat "$file" >&2
    rc=1
  fi
done
[ $n -gt 0 ] || { echo "with-promtool: the group left no metrics file to check" >&2; exit 1; }
echo "promtool check metrics: $n files pass"
exit $rc
