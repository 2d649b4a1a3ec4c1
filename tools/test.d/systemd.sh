# Sourced by tools/test.sh: the tests that need systemd running the machine. Boots a throw-away
# systemd in a container over this machine's own /usr (its root a tmpfs, this source tree bound
# at its own path so that build/dev's absolute paths work inside), stages an install of the dev
# build under build/systemd/stage, and runs every systemd test binary inside with
# PAVRIX_TEST_SYSTEMD_REQUIRED=1, so that they fail instead of skipping. A binary that fails,
# is missing or cannot run fails CI; the container's journal is kept in build/systemd/journal.log
# and its tail printed on failure. The container is powered off by the exit hook.
pavrix_sd_path=/usr/sbin:/usr/bin:/sbin:/bin

# True when $1 is the pid of a live process whose command is $2.
pavrix_sd_is() {
  [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -gt 1 ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

# Runs a command inside the container whose systemd is $1.
pavrix_sd_in() {
  local leader=$1
  shift
  nsenter -t "$leader" -a env -i PATH="$pavrix_sd_path" "$@"
}

# The exit hook: saves the journal, powers the container off, then ends systemd-nspawn.
pavrix_sd_end() {
  local nspawn=$1 leader=$2 journal=$3
  pavrix_sd_is "$nspawn" systemd-nspawn || return 0
  if pavrix_sd_is "$leader" systemd; then
    [ -s "$journal" ] || pavrix_sd_in "$leader" journalctl -b --no-pager >"$journal" 2>&1 || true
    pavrix_sd_in "$leader" systemctl poweroff >/dev/null 2>&1 || true
  fi
  local i
  for i in $(seq 100); do
    pavrix_sd_is "$nspawn" systemd-nspawn || return 0
    sleep 0.1
  done
  kill "$nspawn" 2>/dev/null || true
  for i in $(seq 50); do
    pavrix_sd_is "$nspawn" systemd-nspawn || return 0
    sleep 0.1
  done
  kill -9 "$nspawn" 2>/dev/null || true
}

pavrix_sd_run() {
  local top=$1
  local build=$top/build/dev out=$top/build/systemd
  local binaries=(
    "$build/platform/service/platform_service_systemd_tests"
    "$build/install/pavrix_systemd_program_tests"
  )
  local b
  for b in "${binaries[@]}"; do
    if [ ! -x "$b" ]; then
      echo "systemd: $b is not built" >&2
      return 1
    fi
  done
  if ! command -v systemd-nspawn >/dev/null || ! command -v nsenter >/dev/null; then
    echo "systemd: systemd-nspawn or nsenter is missing (packages systemd-container, util-linux)" >&2
    return 1
  fi
  rm -rf "$out"
  mkdir -p "$out"
  local stage=$out/stage
  if ! cmake --install "$build" --prefix "$stage" >"$out/install.log" 2>&1; then
    cat "$out/install.log" >&2
    echo "systemd: the staged install failed" >&2
    return 1
  fi

  local machine="pavrix-ci-$$" log=$out/nspawn.log journal=$out/journal.log
  systemd-nspawn -D / --volatile=yes -b --register=no --keep-unit --machine="$machine" \
    --bind="$top:$top" -- systemd.firstboot=off </dev/null >"$log" 2>&1 &
  local nspawn=$!
  local leader="" i state=""
  pavrix_on_exit "pavrix_sd_end $nspawn \"\$(pgrep -P $nspawn | head -n1)\" $journal"
  for i in $(seq 600); do
    if ! pavrix_sd_is "$nspawn" systemd-nspawn; then
      tail -n 40 "$log" >&2
      echo "systemd: the container ended while booting" >&2
      return 1
    fi
    if [ -z "$leader" ]; then
      local child
      child=$(pgrep -P "$nspawn" | head -n1)
      if pavrix_sd_is "$child" systemd; then leader=$child; fi
    fi
    if [ -n "$leader" ]; then
      state=$(pavrix_sd_in "$leader" systemctl is-system-running 2>/dev/null || true)
      case "$state" in
        running | degraded) break ;;
      esac
    fi
    sleep 0.1
  done
  case "$state" in
    running | degraded) ;;
    *)
      tail -n 40 "$log" >&2
      echo "systemd: the container did not finish booting in 60 s (state: ${state:-none})" >&2
      return 1
      ;;
  esac
  echo "systemd: container $machine booted ($state)"

  local failed=0 rc
  for b in "${binaries[@]}"; do
    echo "systemd: $(basename "$b")"
    rc=0
    pavrix_sd_in "$leader" PAVRIX_TEST_SYSTEMD_REQUIRED=1 \
      PAVRIX_SYSTEMD_STAGE="$stage" HOME=/root LANG=C.UTF-8 "$b" \
      >"$out/$(basename "$b").log" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ]; then
      tail -n 120 "$out/$(basename "$b").log"
      echo "systemd: $(basename "$b") failed (exit code $rc); log $out/$(basename "$b").log" >&2
      failed=1
    else
      grep -E '^\[  PASSED  \]' "$out/$(basename "$b").log" || true
    fi
  done
  pavrix_sd_in "$leader" journalctl -b --no-pager >"$journal" 2>&1 || true
  if [ "$failed" -ne 0 ]; then
    echo "systemd: the container's journal ($journal) ends with:" >&2
    tail -n 60 "$journal" >&2
    return 1
  fi
}

# The tests inside mostly wait on the container's service manager, so they run beside the next
# phases; tools/test.sh waits for them (and prints their output) before the dev tests.
pavrix_background systemd pavrix_sd_run "$top"
