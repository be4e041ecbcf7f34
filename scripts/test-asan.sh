#!/usr/bin/env bash
# The tests where threads, WebKit and the page meet, once more with AddressSanitizer: the shell's GUI tests
# (the real shell and page bridge in a web view under Xvfb) and the page's tests through the page bridge.
# Built into a folder of its own (build-asan/, or $KESTRIN_ASAN_BUILD_DIR); only what these tests need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRIN_ASAN_BUILD_DIR:-$root/build-asan}
flags="-fsanitize=address -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" >/dev/null
cmake --build "$build" -j"${KESTRIN_JOBS:-$(nproc)}" --target shell_test kestrin_test_app kestrin_page_bridge

npm_cache=${npm_config_cache:-$HOME/.npm}
sandbox=$(mktemp -d /tmp/kestrin-asan.XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/run"
chmod 700 "$sandbox/run"
export HOME="$sandbox/home" XDG_RUNTIME_DIR="$sandbox/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
# Any error ends the program that made it, so the test that started it fails. Leaks are not looked for:
# GTK, fontconfig and WebKit keep what they allocated once until the process ends.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0

cd "$root/tests/shell"
xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session -- bash "$root/scripts/with-keyring.sh" "$build/tests/shell/shell_test"

(cd "$root/tests/page" && npm ci --no-audit --no-fund --prefer-offline --cache "$npm_cache" --loglevel=error)
cd "$root"
KESTRIN_BUILD_DIR="$build" node --test tests/page/
