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

source "$root/scripts/test-env.sh"
# Any error ends the program that made it, so the test that started it fails. Leaks are not looked for:
# GTK, fontconfig and WebKit keep what they allocated once until the process ends.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0

cd "$root/tests/shell"
on_desktop "$build/tests/shell/shell_test"
page_tests "$build"
