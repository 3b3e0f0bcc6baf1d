#!/usr/bin/env bash
# Shows the desktop program's production path to a person: the program
# starts unenrolled and shows its setup window, the structure code and the
# access code are typed into it, then a browser pairs, chooses a folder of
# sample media and follows the transfer to "completed" against a local
# production service over TLS; the cache is freed after the receipt and the
# deletion of the media is refused because the folder is no removable card.
#
#   scripts/demo-desktop.sh [--on-my-display] [SCREENSHOT_FOLDER]
#
# By default everything happens on a virtual display (Xvfb). With
# --on-my-display the window appears on your own display ($DISPLAY); the
# program still gets a fresh HOME, its own D-Bus session and keyring, and a
# private network of its own, so nothing of your session changes.
# Screenshots of the window before and after enrolment are left in
# SCREENSHOT_FOLDER (default: demo-desktop-screenshots).
set -euo pipefail
cd "$(dirname "$0")/.."

display_option=()
if [ "${1:-}" = "--on-my-display" ]; then
  shift
  if [ -z "${DISPLAY:-}" ]; then
    echo "--on-my-display needs DISPLAY to name your display." >&2
    exit 2
  fi
  display_option=(--on-my-display)
fi
shots="$(realpath -m "${1:-demo-desktop-screenshots}")"

cmake --preset default >/dev/null
cmake --build --preset default --target novatrail_tessel_agent_e2e

agent="$(find build -name novatrail_tessel_agent_e2e -type f -perm -u+x | head -n 1)"
/usr/bin/python3 tests/e2e/test_desktop.py --agent "$agent" \
  --screenshots "$shots" --progress "${display_option[@]}" ScenarioTest

echo "Screenshots of the setup window: $shots"
ls -1 "$shots"
