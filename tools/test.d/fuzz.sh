# Sourced by tools/test.sh: builds the fuzz preset (clang, own build folder build/fuzz) and runs
# every target listed in build/fuzz/fuzz_targets.txt for PAVRIX_FUZZ_SECONDS (default 60) each.
# A crash, a leak, an input that runs longer than 5 s, a memory blow-up or any sanitizer report
# fails CI; the input that caused it is printed in hex and kept in build/fuzz/artifacts.
# libFuzzer runs one input at a time, so as many targets run side by side as there are cores
# (PAVRIX_FUZZ_JOBS); each still fuzzes its full time.

# Runs one target; its exit code goes to <log>.rc.
fuzz_one() {
  local build=$1 seconds=$2 name=$3 binary=$4 seeds=$5 max_len=$6
  local corpus=$build/corpus/$name log=$build/logs/$name.log
  mkdir -p "$corpus"
  rm -f "$build/artifacts/$name-"*
  # New inputs go to the first folder; the committed seeds are only read.
  local rc=0
  "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=5 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$corpus" "$seeds" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
}

# Reports one finished target; fails when it found something.
fuzz_report() {
  local build=$1 name=$2
  local log=$build/logs/$name.log rc
  rc=$(cat "$log.rc" 2>/dev/null || echo "none")
  if [ "$rc" != 0 ] || grep -qE 'ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:' "$log"; then
    tail -80 "$log"
    local artifact
    for artifact in "$build/artifacts/$name-"*; do
      [ -f "$artifact" ] || continue
      echo "fuzz: $name: input $artifact ($(wc -c <"$artifact") bytes), hex:"
      od -An -v -tx1 "$artifact" | head -200
    done
    echo "fuzz: $name failed (exit code $rc); log $log" >&2
    return 1
  fi
  echo "fuzz: $name: $(grep -E '^stat::number_of_executed_units' "$log" || echo 'no stats')"
}

fuzz_run() {
  local top=$1
  local seconds=${PAVRIX_FUZZ_SECONDS:-60}
  local jobs=${PAVRIX_FUZZ_JOBS:-$(nproc)}
  local build=$top/build/fuzz
  # The folder once held a build of another source folder (the compression targets alone).
  if [ -f "$build/CMakeCache.txt" ] &&
      ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$top" "$build/CMakeCache.txt"; then
    rm -rf "$build"
  fi
  if ! (cd "$top" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j"$(nproc)" >/dev/null); then
    echo "fuzz: the fuzz preset does not build" >&2
    return 1
  fi
  pavrix_phase "fuzz build"
  mkdir -p "$build/artifacts" "$build/logs"
  local name binary seeds max_len names=() pids=() running=0
  while IFS=$'\t' read -r name binary seeds max_len; do
    [ -n "$name" ] || continue
    names+=("$name")
    rm -f "$build/logs/$name.log.rc"
    if [ "$running" -ge "$jobs" ]; then
      wait -n "${pids[@]}" || true
      running=$((running - 1))
    fi
    echo "fuzz: $name for ${seconds}s"
    fuzz_one "$build" "$seconds" "$name" "$binary" "$seeds" "$max_len" &
    pids+=($!)
    running=$((running + 1))
  done <"$build/fuzz_targets.txt"
  wait "${pids[@]}" || true
  local failed=0
  for name in "${names[@]}"; do
    fuzz_report "$build" "$name" || failed=1
  done
  return "$failed"
}
fuzz_run "$top" || exit 1
unset -f fuzz_run fuzz_one fuzz_report
