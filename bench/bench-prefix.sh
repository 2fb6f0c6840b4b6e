# Sourced by run.sh and soak.sh, never run: what both do before their program runs.
#
#   bench_prefix TAG BUILD_DIR FILE...
#       checks that the build tree's bin folder holds every FILE, sets build, bin and work (a
#       new temporary folder), and makes $work/prefix, 64-bit as on a server, from the test
#       bed's 64-bit template prefix when the build tree has one, else anew (~20 s). When the script ends, however it ends, the
#       prefix's Wine server is ended and the folder removed.
. "$(dirname "${BASH_SOURCE[0]}")/../tools/wine-env.sh"

bench_prefix() {
  local tag=$1 f
  build=$(cd "$2" && pwd)
  shift 2
  bin=$build/bin
  for f in "$@"; do
    [ -f "$bin/$f" ] || { echo "$tag: $bin/$f is missing; build $build first" >&2; exit 2; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/$tag.XXXXXX")
  wine_env "$work/prefix"
  trap bench_cleanup EXIT
  if ! wine_copy_template "$build/wine/template64"; then
    echo "$tag: making a Wine prefix"
    WINEARCH=win64 wine_make_prefix
  fi
}

bench_cleanup() {
  wine_end
  rm -rf "$work"
}
