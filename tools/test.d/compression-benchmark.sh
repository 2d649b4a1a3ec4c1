# Sourced by tools/test.sh: smoke-runs the compression benchmark (the compression readers are
# fuzzed by fuzz.sh). It is built in the folder of the release build with -Werror
# (release-werror.sh), which builds the benchmarks anyway, so that nothing is compiled twice.
compression_benchmark_run() {
  local top=$1
  (cd "$top" && cmake --preset release-werror "${pavrix_release_launcher[@]}" >/dev/null &&
    pavrix_release_cache cmake --build --preset release-werror \
      --target transport_compression_benchmark -j"$(nproc)" >/dev/null) || return 1
  echo "compression benchmark: smoke run"
  "$top/build/release-werror/transport/compression/transport_compression_benchmark" --smoke
}
compression_benchmark_run "$top" || exit 1
unset -f compression_benchmark_run
