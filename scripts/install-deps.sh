#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the
# demo need, then checks that the tools they run are recent enough. Safe to
# run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential g++ clang cmake ninja-build pkg-config
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libboost-dev
  libssl-dev libidn2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl wrk zenity xvfb xauth
  libglib2.0-dev libglib2.0-bin libsecret-1-dev
  dbus gnome-keyring iproute2 openssl
  libayatana-appindicator3-dev python3-gi gir1.2-secret-1 python3-xlib
  chromium chromium-driver python3-selenium
  util-linux libnss3-tools xdotool imagemagick libsecret-tools gir1.2-atspi-2.0 at-spi2-core
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 tcl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The tools actually run may come from elsewhere than these packages (an
# earlier PATH entry, an older release): refuse the ones that cannot work.
fail() {
  echo "install-deps.sh: $*" >&2
  exit 1
}

# The first dotted number in a tool's output; empty when there is none.
version_of() {
  "$@" 2>/dev/null | grep -oE '[0-9]+(\.[0-9]+)+' | head -n 1 || true
}

require_at_least() {  # NAME FOUND NEEDED HINT
  [ -n "$2" ] || fail "cannot read the version of $1 ($4)"
  dpkg --compare-versions "$2" ge "$3" || fail "$1 $2 is too old: $3 or later is needed ($4)"
}

require_at_least cmake "$(version_of cmake --version)" 3.25 "Debian 12's cmake package"

# The end-to-end tests and the demo run python3 from the PATH; the browser
# test runs Debian's /usr/bin/python3, the interpreter of python3-selenium.
python_version='import sys; print(".".join(map(str, sys.version_info[:3])))'
require_at_least "python3 ($(command -v python3))" "$(version_of python3 -c "$python_version")" 3.11 \
  "Debian 12's python3 package"
require_at_least /usr/bin/python3 "$(version_of /usr/bin/python3 -c "$python_version")" 3.11 \
  "Debian 12's python3 package"
require_at_least "selenium of /usr/bin/python3" \
  "$(version_of /usr/bin/python3 -c 'import selenium; print(selenium.__version__)')" 4 \
  "Debian 12's python3-selenium package"

# chromedriver drives only the Chromium release it was built with.
chromium_version=$(version_of /usr/bin/chromium --version)
driver_version=$(version_of /usr/bin/chromedriver --version)
[ -n "$chromium_version" ] || fail "cannot read the version of /usr/bin/chromium (Debian's chromium package)"
[ -n "$driver_version" ] || fail "cannot read the version of /usr/bin/chromedriver (Debian's chromium-driver package)"
[ "${chromium_version%%.*}" = "${driver_version%%.*}" ] ||
  fail "chromedriver $driver_version cannot drive chromium $chromium_version: their major versions differ" \
    "(upgrade chromium and chromium-driver together)"

# The Windows build's SQLite amalgamation, made from Debian's source package.
bash "$(dirname "$0")/windows-deps.sh"
