#!/usr/bin/env bash
# Installs, builds with the dev preset (sanitizers on) and runs every test, after the checks of
# tools/test.d (the PostgreSQL server, fuzzing, the -Werror release build, ThreadSanitizer).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
started=$SECONDS
"$top/tools/build.sh" dev
# Here the PostgreSQL cases must run: without their server they fail instead of skipping.
export PAVRIX_TEST_PG_REQUIRED=1
# Services and extra checks that the tests need live in tools/test.d/*.sh; each is sourced here,
# so it may export variables (a database server's address) and register clean-up with pavrix_on_exit.
cleanups=()
pavrix_on_exit() { cleanups+=("$1"); }
run_cleanups() { for c in "${cleanups[@]:-}"; do [ -n "$c" ] && eval "$c" || true; done; }
trap run_cleanups EXIT
if compgen -G "$top/tools/test.d/*.sh" >/dev/null; then
  for f in "$top"/tools/test.d/*.sh; do
    # shellcheck source=/dev/null
    source "$f"
  done
fi
ctest --preset dev -j"$(nproc)"
elapsed=$((SECONDS - started))
echo "tools/test.sh: all passed in $((elapsed / 60)) min $((elapsed % 60)) s"
