#!/usr/bin/env bash
# Installs, builds the release preset and runs the main job on the embedded default.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh" release
if [ -x "$top/tools/main-job.sh" ]; then
  exec "$top/tools/main-job.sh" "$top/build/release"
fi
echo "Built programs:"
for p in PavrixMt PavrixEx PavrixUG PavrixMN; do
  f=$(find "$top/build/release" -maxdepth 3 -type f -name "$p" -perm -u+x 2>/dev/null | head -n1)
  if [ -n "$f" ]; then echo "  $p: $f"; else echo "  $p: not built yet"; fi
done
