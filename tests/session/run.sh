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
# - --display: an X display of its own: Xvfb in a mount namespace with a
#   private /tmp/.X11-unix, so sessions running side by side never share or
#   race for a display's socket (needs root, like tests/testnet/run.sh).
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

# The display's socket folder is private to this session and its command.
if [ "$display" = 1 ] && [ -z "${TESSEL_SESSION_PRIVATE_X11:-}" ]; then
  mkdir -p /tmp/.X11-unix
  export TESSEL_SESSION_PRIVATE_X11=1
  exec unshare --mount --propagation private bash -c \
    'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$0" "$@"' \
    "$0" --display $([ "$keyring" = 1 ] && echo --keyring) -- "$@"
fi

work="$(mktemp -d)"
xvfb_pid=""
# Helper processes of the command (a web view's) may still be writing their
# caches for a moment after it ends.
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && break; sleep 1; done
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export TESSEL_SESSION_DIR="$work"
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/runtime"
# No accessibility bus, unless a test turns it back on for what it starts
# (tests/e2e/test_desktop.py reads the setup page through it).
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
if [ "$display" = 1 ]; then
  Xvfb -displayfd 3 -nolock -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$work/display" ]; then
    echo "Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
fi
set +e
dbus-run-session -- bash -c "$inner" session "$keyring" "$@"
status=$?
set -e
exit "$status"
