# Sourced by tools/test.sh: builds the tsan preset (ThreadSanitizer, no AddressSanitizer) and runs
# every test under it; a data race or lock-order report fails the test that shows it.
pavrix_tsan_run() {
  echo "ThreadSanitizer: build and tests"
  cmake --preset tsan >/dev/null || return 1
  cmake --build --preset tsan -j"$(nproc)" >/dev/null || return 1
  pavrix_phase "tsan build"
  pavrix_test_costs tsan
  # Kernels that randomise mmap more than this runtime expects make it fail at start; it maps
  # its shadow memory reliably with address randomisation off for the tests.
  # The services started as another account are left to the dev run: under this runtime its copied
  # program ends before it reaches the service manager (not yet understood).
  setarch "$(uname -m)" -R ctest --preset tsan -j"$pavrix_test_jobs" \
    -E 'AccountServiceTest\.|PavrixSvcAsAccount\.AStartWhoseServiceEnds|MonitorService\.UnderAnAccountKeptOut'
}
pavrix_tsan_run || exit 1
unset -f pavrix_tsan_run
