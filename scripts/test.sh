#!/usr/bin/env bash
# Installs what is missing, builds Kestrin and runs every test.
# The tests run inside an X server and a private session bus with an
# unlocked keyring, under a throw-away HOME, so nothing of the user's is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build=${KESTRIN_BUILD_DIR:-$root/build}

source "$root/scripts/test-env.sh"

cd "$build"
on_desktop ctest --output-on-failure -j"${KESTRIN_JOBS:-$(nproc)}" --timeout 300 "$@"
page_tests "$build"
