#!/usr/bin/env bash
# Runs a command in a desktop session of its own, changing nothing outside it.
#
#   tests/session/run.sh [--keyring] [--display] -- COMMAND [ARG ...]
#
# - A new home folder in a temporary folder, with the XDG folders inside it
#   (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR).
# - A private D-Bus session bus (dbus-run-session) for the command alone.
# - --keyring: GNOME Keyring's Secret Service on that bus, with its login
#   collection created and unlocked by a test password.
# - --display: an X display of its own (Xvfb through xvfb-run).
#
# The command sees TESSEL_SESSION_DIR, the temporary folder. The keyring
# daemon started here is stopped, and the folder removed, when the command
# ends; its exit status is returned.
set -euo pipefail

keyring=0
display=0
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    --keyring) keyring=1 ;;
    --display) display=1 ;;
    *) echo "usage: $0 [--keyring] [--display] -- COMMAND [ARG ...]" >&2; exit 2 ;;
  esac
  shift
done
if [ "$#" -lt 2 ]; then
  echo "usage: $0 [--keyring] [--display] -- COMMAND [ARG ...]" >&2
  exit 2
fi
shift

work="$(mktemp -d)"
# Helper processes of the command (a web view's) may still be writing their
# caches for a moment after it ends.
trap 'for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && break; sleep 1; done' EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export TESSEL_SESSION_DIR="$work"
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/runtime"
# No accessibility bus: nothing in the tests reads it.
export NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# Inside the bus: the keyring when asked for, then the command.
inner='
set -u
keyring="$1"
shift
keyring_pid=""
if [ "$keyring" = 1 ]; then
  printf "%s" "tessel-test-password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring_pid=$!
  if ! timeout 20 gdbus wait --session org.freedesktop.secrets; then
    echo "GNOME Keyring did not start" >&2
    kill "$keyring_pid" 2>/dev/null
    exit 1
  fi
fi
"$@"
status=$?
if [ -n "$keyring_pid" ]; then
  kill "$keyring_pid" 2>/dev/null
  wait "$keyring_pid" 2>/dev/null
fi
exit "$status"
'
command=(dbus-run-session -- bash -c "$inner" session "$keyring" "$@")
if [ "$display" = 1 ]; then
  command=(xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "${command[@]}")
fi
set +e
"${command[@]}"
status=$?
set -e
exit "$status"
