#!/usr/bin/env bash
# Configures and builds Kestrin into build/ (or $KESTRIN_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRIN_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${KESTRIN_BUILD_TYPE:-RelWithDebInfo} >/dev/null
# KESTRIN_JOBS limits parallel compiles where several builds share one machine.
cmake --build "$build" -j"${KESTRIN_JOBS:-$(nproc)}"
