#!/usr/bin/env bash
# Installs what the build needs, then configures and builds one preset (default: dev).
# Usage: tools/build.sh [dev|release] [extra cmake --build arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-dev}
shift || true
"$top/tools/install-packages.sh"
cd "$top"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)" "$@"
