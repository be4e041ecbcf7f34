#!/usr/bin/env bash
# Installs what is missing, builds Kestrin and starts it. Whatever stops it on the way is said in one line
# at the end, after the tool's own messages.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRIN_BUILD_DIR:-$root/build}
program=$build/src/shell/kestrin

stop() {
  echo "run.sh: $1 Kestrin was not started." >&2
  exit 1
}

bash "$root/scripts/install-deps.sh" || stop "Installing the packages Kestrin needs failed (see the messages above)."
bash "$root/scripts/build.sh" || stop "Building Kestrin in $build failed (see the messages above)."
[ -x "$program" ] || stop "The build finished, but there is no program at $program."

# Help and version need no display; the window does.
asks_only=false
for arg in "$@"; do
  case $arg in --help | -h | --version) asks_only=true ;; esac
done
if ! $asks_only && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  stop "There is no display to show its window on (neither DISPLAY nor WAYLAND_DISPLAY is set); start it in a desktop session."
fi
exec "$program" "$@"
