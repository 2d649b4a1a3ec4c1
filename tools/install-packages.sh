#!/usr/bin/env bash
# Installs the Debian packages listed in tools/packages/*.txt that are missing.
# apt-get update runs only when something must be installed, so a second run is quick.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(cat "$here"/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# Another installation may hold the package manager's locks. apt-get waits for the dpkg lock by
# itself (DPkg::Lock::Timeout) but not for the lists lock of "update", so a refusal for a held
# lock is retried too, until the same bounded wait has passed.
lock_wait=${PAVRIX_APT_LOCK_WAIT:-600}
lock_deadline=$((SECONDS + lock_wait))
apt_get() {
  local out said=""
  out=$(mktemp)
  while :; do
    local left=$((lock_deadline - SECONDS))
    [ "$left" -gt 0 ] || left=1
    if "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>&1 | tee "$out"; then
      rm -f "$out"
      return 0
    fi
    if ! grep -q 'Could not get lock' "$out" || [ "$SECONDS" -ge "$lock_deadline" ]; then
      rm -f "$out"
      echo "install-packages: apt-get $* failed" >&2
      return 1
    fi
    if [ -z "$said" ]; then
      echo "install-packages: another installation holds the package manager's lock;" \
        "waiting up to ${lock_wait}s in all" >&2
      said=1
    fi
    sleep 5
  done
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
