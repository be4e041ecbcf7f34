#!/usr/bin/env bash
# Inside a private session bus: start gnome-keyring's secret service with an
# unlocked login keyring, then run the given command.
set -euo pipefail
printf '%s' "kestrin-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
exec "$@"
