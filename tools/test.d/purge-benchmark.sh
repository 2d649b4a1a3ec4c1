# Sourced by tools/test.sh: smoke-runs the purge benchmark (one small installation per back end,
# PostgreSQL through the server of postgres.sh) from a Release build folder of its own.
purge_benchmark_run() {
  local top=$1
  local release=$top/build/purge-release
  # -Werror as in release-werror, whose compiled files it shares (pavrix_release_cache).
  cmake -S "$top" -B "$release" -DCMAKE_BUILD_TYPE=Release -DPAVRIX_TESTS=OFF \
    -DPAVRIX_BENCHMARKS=ON -DPAVRIX_DB_TRACE=ON -DPAVRIX_ONLY="platform;shared;purge" \
    -DPAVRIX_WERROR=ON "${pavrix_release_launcher[@]}" >/dev/null
  pavrix_release_cache cmake --build "$release" --target purge_benchmark -j"$(nproc)" >/dev/null
  echo "purge benchmark: smoke run"
  "$release/purge/purge_benchmark" --smoke
}
purge_benchmark_run "$top" || exit 1
unset -f purge_benchmark_run
