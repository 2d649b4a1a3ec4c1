# Sourced by tools/test.sh: fuzzes the compression readers with libFuzzer (clang, own build
# folder build/fuzz) for a bounded time each, failing on any crash, then smoke-runs the
# compression benchmark from a Release build folder of its own.
compression_fuzz_run() {
  local top=$1
  local seconds=${PAVRIX_FUZZ_SECONDS:-60}
  local build=$top/build/fuzz
  CC=clang CXX=clang++ cmake -S "$top/transport/compression/fuzz" -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
  local target
  for target in container_reader round_trip; do
    local corpus=$build/corpus/$target
    mkdir -p "$corpus" "$build/artifacts"
    echo "compression fuzz: $target for ${seconds}s"
    # New inputs go to the first folder; the committed seeds are read only.
    if ! "$build/transport_compression_fuzz_$target" -max_total_time="$seconds" -max_len=16384 \
        -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" \
        "$corpus" "$top/transport/compression/fuzz/corpus/$target" >"$build/$target.log" 2>&1; then
      tail -60 "$build/$target.log"
      echo "compression fuzz: $target failed; the input is in $build/artifacts" >&2
      return 1
    fi
    grep -E '^stat::number_of_executed_units' "$build/$target.log" || true
  done

  local release=$top/build/compression-release
  cmake -S "$top" -B "$release" -DCMAKE_BUILD_TYPE=Release -DPAVRIX_TESTS=OFF \
    -DPAVRIX_BENCHMARKS=ON >/dev/null
  cmake --build "$release" --target transport_compression_benchmark -j"$(nproc)" >/dev/null
  echo "compression benchmark: smoke run"
  "$release/transport/compression/transport_compression_benchmark" --smoke
}
compression_fuzz_run "$top" || exit 1
