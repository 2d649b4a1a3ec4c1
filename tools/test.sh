#!/usr/bin/env bash
# Installs, builds with the dev preset (sanitizers on) and runs every test, after the checks of
# tools/test.d (the PostgreSQL server, fuzzing, the -Werror release build, ThreadSanitizer).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
started=$SECONDS
# Each phase's time, printed as it ends and as a table at the end; a file of tools/test.d may mark
# the phases inside it with pavrix_phase <name> (the time since the last mark).
phase_mark=$SECONDS
phase_lines=()
pavrix_phase() {
  local took=$((SECONDS - phase_mark))
  phase_mark=$SECONDS
  phase_lines+=("$(printf '  %-24s %3d min %2d s' "$1" $((took / 60)) $((took % 60)))")
  echo "tools/test.sh: $1 took $((took / 60)) min $((took % 60)) s"
}
# Many tests spend most of their time waiting (on the programs they start, on sockets, on the
# database server): two tests a core keep the cores busy. PAVRIX_TEST_JOBS overrides.
pavrix_test_jobs=${PAVRIX_TEST_JOBS:-$(($(nproc) * 2))}
# ctest starts the tests it expects to run longest first, by the times of earlier runs that it
# keeps in the build folder; a fresh folder starts from the times committed in
# tools/test-costs/<preset>.txt (that file's format; refresh it by copying a run's file back). A
# test not listed there counts as short.
pavrix_test_costs() {
  local preset=$1 costs=$top/tools/test-costs/$1.txt
  local kept=$top/build/$preset/Testing/Temporary/CTestCostData.txt
  if [ -f "$costs" ] && [ ! -s "$kept" ]; then
    mkdir -p "$(dirname "$kept")"
    cp "$costs" "$kept"
  fi
}
# The release folders (release-werror's and the purge benchmark's, which adds the statement trace
# to the database layer) compile mostly the same files with the same flags: through a compiler
# cache of their own, in build/ccache, each of those files is compiled once.
pavrix_release_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
pavrix_release_cache() {
  CCACHE_DIR="$top/build/ccache" CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=2G "$@"
}
"$top/tools/build.sh" dev
pavrix_phase "dev build"
# Here the PostgreSQL cases must run: without their server they fail instead of skipping.
export PAVRIX_TEST_PG_REQUIRED=1
# Services and extra checks that the tests need live in tools/test.d/*.sh; each is sourced here,
# so it may export variables (a database server's address) and register clean-up with pavrix_on_exit.
cleanups=()
pavrix_on_exit() { cleanups+=("$1"); }
run_cleanups() { for c in "${cleanups[@]:-}"; do [ -n "$c" ] && eval "$c" || true; done; }
trap run_cleanups EXIT
# pavrix_background <name> <command...>: a check that mostly waits runs beside the next phases;
# its output goes to build/logs/<name>.log, printed when tools/test.sh waits for it after the last
# file of tools/test.d, where its failure fails the run. Its exit hooks are its own (run as it
# ends) and are also run here if this script ends first.
background_names=()
background_pids=()
pavrix_background() {
  local name=$1
  shift
  local log=$top/build/logs/$name.log hooks=$top/build/logs/$name.exit
  mkdir -p "$top/build/logs"
  : >"$hooks"
  (
    cleanups=()
    pavrix_on_exit() { cleanups+=("$1"); printf '%s\n' "$1" >>"$hooks"; }
    trap run_cleanups EXIT
    # As a test.d file's own "|| exit 1" does, so that a failing step inside it is its to handle.
    "$@" || exit
  ) >"$log" 2>&1 &
  background_names+=("$name")
  background_pids+=("$!")
  echo "tools/test.sh: $name runs beside the next phases (log $log)"
  pavrix_on_exit "pavrix_background_end $((${#background_pids[@]} - 1))"
}
# The exit hook of one: ends it if it still runs, then runs its hooks (which must allow a second run).
pavrix_background_end() {
  local i=$1 c
  if [ -n "${background_pids[$i]}" ]; then
    kill "${background_pids[$i]}" 2>/dev/null || true
    wait "${background_pids[$i]}" 2>/dev/null || true
  fi
  while read -r c; do eval "$c"; done <"$top/build/logs/${background_names[$i]}.exit"
}
pavrix_wait_background() {
  local i rc failed=0
  for i in "${!background_pids[@]}"; do
    rc=0
    wait "${background_pids[$i]}" || rc=$?
    background_pids[$i]=""
    cat "$top/build/logs/${background_names[$i]}.log"
    if [ "$rc" -ne 0 ]; then
      echo "tools/test.sh: ${background_names[$i]} failed (exit code $rc)" >&2
      failed=1
    fi
  done
  return "$failed"
}
if compgen -G "$top/tools/test.d/*.sh" >/dev/null; then
  for f in "$top"/tools/test.d/*.sh; do
    # shellcheck source=/dev/null
    source "$f"
    pavrix_phase "$(basename "$f" .sh)"
  done
fi
pavrix_wait_background || exit 1
pavrix_phase "wait for checks beside"
pavrix_test_costs dev
ctest --preset dev -j"$pavrix_test_jobs"
pavrix_phase "dev tests"
elapsed=$((SECONDS - started))
printf '%s\n' "tools/test.sh: the phases:" "${phase_lines[@]}"
echo "tools/test.sh: all passed in $((elapsed / 60)) min $((elapsed % 60)) s"
