# Sourced by the test scripts (after `root` is set): a throw-away HOME and runtime folder, removed when the
# script ends, so nothing of the user's is touched; npm keeps using the machine's cache, so the page tests'
# packages need no download once fetched.
npm_cache=${npm_config_cache:-$HOME/.npm}
sandbox=$(mktemp -d /tmp/kestrin-ci.XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/run"
chmod 700 "$sandbox/run"
export HOME="$sandbox/home" XDG_RUNTIME_DIR="$sandbox/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"

# Runs a command inside an X server and a private session bus with an unlocked keyring.
on_desktop() {
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$root/scripts/with-keyring.sh" "$@"
}

# The page in Debian's chromium, through the page bridge of the build folder given.
page_tests() {
  (cd "$root/tests/page" && npm ci --no-audit --no-fund --prefer-offline --cache "$npm_cache" --loglevel=error)
  (cd "$root" && KESTRIN_BUILD_DIR="$1" node --test tests/page/)
}
