#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the
# demo need. Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential g++ clang cmake ninja-build pkg-config
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libboost-dev
  libssl-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl wrk zenity
  chromium nodejs npm
  openssl iproute2 util-linux chromium-driver python3-selenium libnss3-tools
  xvfb xdotool imagemagick dbus gnome-keyring libsecret-tools libglib2.0-bin
  python3-gi gir1.2-atspi-2.0 at-spi2-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm may come with the machine outside Debian's packages.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser test's driver, pinned by tests/e2e/package-lock.json. It uses
# Debian's Chromium; no browser is downloaded.
e2e_dir="$(cd "$(dirname "$0")/../tests/e2e" && pwd)"
if [ ! -d "$e2e_dir/node_modules" ]; then
  (cd "$e2e_dir" && npm ci --no-audit --no-fund)
fi
