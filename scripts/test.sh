#!/usr/bin/env bash
# Builds the project with a CMake preset ("default" unless one is named) and
# runs every test of that build. The "thread" preset builds and runs only the
# engine's, the card clean-up's and the bridge's test programs, under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
if [ "$preset" = thread ]; then
  # This compiler's ThreadSanitizer expects the address layout of at most 28
  # random bits; without address randomisation it runs whatever the kernel's
  # setting.
  setarch "$(uname -m)" -R ctest --preset "$preset"
else
  ctest --preset "$preset"
fi
