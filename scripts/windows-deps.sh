#!/usr/bin/env bash
# Prepares what the Windows build takes from Debian's sources rather than its
# binary packages: the SQLite amalgamation (sqlite3.c, sqlite3.h), generated
# from Debian's sqlite3 source package with Debian's patches applied. The
# upstream version is pinned; any Debian revision of it (security fixes) is
# accepted and recorded next to the files. Safe to run again: an existing
# amalgamation of the pinned version is kept.
set -euo pipefail

sqlite_upstream="3.40.1"
target="${TESSEL_WINDOWS_DEPS:-/opt/tessel-windows}/sqlite-${sqlite_upstream}"

if [ -f "$target/sqlite3.c" ] && [ -f "$target/sqlite3.h" ]; then
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# Source packages come from the same archive as the binary ones: a deb-src
# entry is made from the system's own Debian entry.
src_list=/etc/apt/sources.list.d/tessel-deb-src.sources
if ! apt-cache showsrc sqlite3 2>/dev/null | grep -q "^Version: ${sqlite_upstream}-"; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  else
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list |
      "${sudo_cmd[@]}" tee "${src_list%.sources}.list" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -q
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt fetches as its own user
cd "$work"
apt-get source --download-only -q "sqlite3=$(apt-cache showsrc sqlite3 |
  sed -n "s/^Version: \(${sqlite_upstream}-.*\)/\1/p" | sort -V | tail -n 1)" >/dev/null
dsc="$(ls sqlite3_"${sqlite_upstream}"-*.dsc)"
dpkg-source -q -x "$dsc" source >/dev/null
mkdir build
(cd build && ../source/configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)

"${sudo_cmd[@]}" mkdir -p "$target"
"${sudo_cmd[@]}" cp build/sqlite3.c build/sqlite3.h "$target/"
basename "$dsc" .dsc | "${sudo_cmd[@]}" tee "$target/DEBIAN-SOURCE" >/dev/null
echo "SQLite amalgamation from $(basename "$dsc" .dsc) in $target"
