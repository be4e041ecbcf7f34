#!/usr/bin/env bash
# Installs what is missing, builds Kestrin and runs every test.
# The tests run inside an X server and a private session bus with an
# unlocked keyring, under a throw-away HOME, so nothing of the user's is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build=${KESTRIN_BUILD_DIR:-$root/build}

# npm keeps using the machine's cache, so the page tests' packages need no download once fetched.
npm_cache=${npm_config_cache:-$HOME/.npm}

sandbox=$(mktemp -d /tmp/kestrin-ci.XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/run"
chmod 700 "$sandbox/run"
export HOME="$sandbox/home" XDG_RUNTIME_DIR="$sandbox/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"

cd "$build"
xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session -- bash "$root/scripts/with-keyring.sh" \
  ctest --output-on-failure -j"${KESTRIN_JOBS:-$(nproc)}" --timeout 300 "$@"

# The page in Debian's chromium, through the page bridge built above.
(cd "$root/tests/page" && npm ci --no-audit --no-fund --prefer-offline --cache "$npm_cache" --loglevel=error)
cd "$root"
KESTRIN_BUILD_DIR="$build" node --test tests/page/
