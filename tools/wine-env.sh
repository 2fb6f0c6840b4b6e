# Sourced, never run: the Wine steps that the test bed (tests/support), the demo (run-demo.sh)
# and the bench (bench/run.sh) share. It lives in tools/ because it belongs to none of them
# alone. It defines functions and one setting and changes nothing until they are called.
#
#   wine_env PREFIX             the settings every Wine process of ours runs with
#   wine_make_prefix            a new prefix in $WINEPREFIX, ready for the control manager, of
#                               the architecture $WINEARCH names (win32 or win64; callers name
#                               it, since Wine's own default, 64-bit here, is easy to mistake)
#   wine_copy_template DIR      $WINEPREFIX as a copy of the template prefix DIR
#   wine_session TRACE SECONDS COMMAND...
#                               starts the prefix's server session with COMMAND as its first
#                               process, its stderr (and the trace) appended to TRACE
#   wine_end                    ends the prefix's server and every Wine process of the prefix
#   wine_path PATH              PATH as Windows sees it (Z: drive)
# and the settings WINE, WINESERVER and WINEBOOT: the programs every script of ours runs.

# Which Wine runs: the one $WINE names (the tests pass the wine that CMake found), else the
# wine on PATH. Its server and wineboot are always the ones beside it, never others that PATH
# happens to find first.
WINE=${WINE:-$(command -v wine || echo wine)}
WINESERVER=$(dirname "$WINE")/wineserver
WINEBOOT=$(dirname "$WINE")/wineboot

# What a service's event-log messages look like in Wine's trace: each message shows as a
# "trace:eventlog:ReportEventW" line.
WINE_TRACE_DEBUG=-all,fixme+advapi,trace+eventlog

wine_env() {
  # Wine takes only an absolute prefix path.
  case $1 in
    /*) export WINEPREFIX=$1 ;;
    *) export WINEPREFIX=$PWD/$1 ;;
  esac
  export WINEDEBUG=-all
  # No prompt to install the .NET and HTML engines, which nothing here uses.
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

wine_make_prefix() {
  mkdir -p "$WINEPREFIX" &&
    timeout 300 "$WINEBOOT" -i </dev/null >/dev/null 2>&1 &&
    # Without this wait the first StartService in a new prefix can fail with 1053.
    timeout 120 "$WINESERVER" -w
}

wine_copy_template() {
  local template=$1 f
  [ -f "$template/.ready" ] || return 1
  mkdir -p "$WINEPREFIX" || return 1
  # The system files are only read, so hard links share them; the registry files are real
  # copies, since every user of a copy changes its own registry.
  cp -al "$template/." "$WINEPREFIX/" || return 1
  for f in "$WINEPREFIX"/*.reg; do
    cp --remove-destination "$template/${f##*/}" "$f" || return 1
  done
}

# The first process of a session decides where the stderr and the trace of the session's
# services go: they inherit both from it. When the session's last ordinary process ends, Wine
# shuts its services down, and the server itself ends SECONDS later, so a session outlives
# its processes by a bounded time and no server is left behind for ever.
wine_session() {
  local trace=$1 linger=$2
  shift 2
  timeout 60 "$WINESERVER" -p"$linger" </dev/null >/dev/null 2>&1 || return 1
  WINEDEBUG=$WINE_TRACE_DEBUG "$@" 2>>"$trace"
}

# Succeeds also when no server runs, so that it serves in an EXIT trap under set -e.
wine_end() {
  timeout 30 "$WINESERVER" -k >/dev/null 2>&1 || true
}

wine_path() {
  local path=$1
  echo "Z:${path//\//\\}"
}
