#!/usr/bin/env bash
# Installs what is missing, builds Kestrin and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build=${KESTRIN_BUILD_DIR:-$root/build}
if [ -x "$build/src/shell/kestrin" ]; then
  exec "$build/src/shell/kestrin" "$@"
fi
echo "Kestrin's core is built; the desktop program is not part of this build yet, so there is nothing to start."
