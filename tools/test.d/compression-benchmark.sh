# Sourced by tools/test.sh: smoke-runs the compression benchmark from a Release build folder of
# its own (the compression readers are fuzzed by fuzz.sh).
compression_benchmark_run() {
  local top=$1
  local release=$top/build/compression-release
  cmake -S "$top" -B "$release" -DCMAKE_BUILD_TYPE=Release -DPAVRIX_TESTS=OFF \
    -DPAVRIX_BENCHMARKS=ON >/dev/null
  cmake --build "$release" --target transport_compression_benchmark -j"$(nproc)" >/dev/null
  echo "compression benchmark: smoke run"
  "$release/transport/compression/transport_compression_benchmark" --smoke
}
compression_benchmark_run "$top" || exit 1
