#!/usr/bin/env bash
# Builds the project, starts the reference service and the harness on a
# folder of sample media, and moves those media to the service the way the
# web application does, printing the transfer's progress. Stops everything
# it started on exit.
#
# PUT_DELAY (seconds, default 0.05) slows the service's upload replies so the
# progress can be followed.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default

workdir=$(mktemp -d "${TMPDIR:-/tmp}/tessel-demo.XXXXXX")
stack_pid=""
cleanup() {
  if [ -n "$stack_pid" ]; then
    kill "$stack_pid" 2>/dev/null || true
    wait "$stack_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

python3 tests/e2e/stack.py --harness build/src/harness/tessel_harness \
  --workdir "$workdir" --put-delay "${PUT_DELAY:-0.05}" >"$workdir/stack.json" &
stack_pid=$!

# The stack prints one line describing itself once the harness is ready.
for _ in $(seq 600); do
  [ -s "$workdir/stack.json" ] && break
  kill -0 "$stack_pid" 2>/dev/null || { echo "The harness did not start." >&2; exit 1; }
  sleep 0.1
done
[ -s "$workdir/stack.json" ] || { echo "The harness did not start in 60 s." >&2; exit 1; }

read -r origin pairing_key selection < <(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["origin"], d["pairingKey"], d["selection"])' "$workdir/stack.json")

echo "Reference service (web origin and upload service): $origin"
echo "Harness ready on http://127.0.0.1:47831"
python3 tests/e2e/drive.py --origin "$origin" --pairing-key "$pairing_key" \
  --selection "$selection" --timeout 300

# What the service received, compared with the sample card.
python3 - "$workdir/stack.json" <<'PY'
import json, sys
from pathlib import Path
stack = json.load(open(sys.argv[1]))
selection = json.load(open(stack["selection"]))
objects = list((Path(stack["storage"]) / "objects").glob("*/*"))
received = {p.name: p.read_bytes() for p in objects}
same = sum(received.get(f["id"]) == (Path(stack["fixture"]) / f["name"]).read_bytes()
           for f in selection["files"])
print(f"The service holds {len(objects)} files; {same} of {len(selection['files'])} "
      "are byte for byte the files of the card.")
sys.exit(0 if same == len(selection["files"]) == len(objects) else 1)
PY
