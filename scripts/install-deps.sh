#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Kestrin needs.
# A no-op when everything is present. Run as root on Debian 12.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # mirroring runs git and its large-file extension
  git-lfs
  # core libraries
  libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libssl-dev openssl libfmt-dev libicu-dev
  # secret store
  libsecret-1-dev gnome-keyring dbus
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin libdbusmenu-glib-dev libnotify-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev curl
  xvfb xauth imagemagick chromium python3-dbusmock
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The machine's own Node.js is used; Debian's npm conflicts with it, so only
# install Debian's nodejs where no node exists at all.
if ! command -v node >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
