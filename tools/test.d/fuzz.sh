# Sourced by tools/test.sh: builds the fuzz preset (clang, own build folder build/fuzz) and runs
# every target listed in build/fuzz/fuzz_targets.txt for PAVRIX_FUZZ_SECONDS (default 60) each.
# A crash, a leak, an input that runs longer than 5 s, a memory blow-up or any sanitizer report
# fails CI; the input that caused it is printed in hex and kept in build/fuzz/artifacts.
fuzz_run() {
  local top=$1
  local seconds=${PAVRIX_FUZZ_SECONDS:-60}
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
  mkdir -p "$build/artifacts" "$build/logs"
  local name binary seeds max_len
  while IFS=$'\t' read -r name binary seeds max_len; do
    [ -n "$name" ] || continue
    local corpus=$build/corpus/$name log=$build/logs/$name.log
    mkdir -p "$corpus"
    rm -f "$build/artifacts/$name-"*
    echo "fuzz: $name for ${seconds}s"
    # New inputs go to the first folder; the committed seeds are only read.
    local rc=0
    "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=5 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      "$corpus" "$seeds" >"$log" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ] || grep -qE 'ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:' "$log"; then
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
    grep -E '^stat::number_of_executed_units' "$log" || true
  done <"$build/fuzz_targets.txt"
}
fuzz_run "$top" || exit 1
