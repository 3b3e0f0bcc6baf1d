#!/bin/sh
# Makes the private Wine prefix of a test run ("start") and ends the wine
# server of that prefix ("stop"). Both take the prefix's folder.
set -eu
action="$1"
export WINEPREFIX="$2"
export WINEDEBUG=-all
case "$action" in
  start)
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # The server, and the prefix's own processes that the first program
    # starts, stay up between the tests until "stop" ends them. None of them
    # may hold CTest's output pipes, or the test would never end.
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot --init </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k || true
    wineserver -w || true
    rm -rf "$WINEPREFIX"
    ;;
esac
