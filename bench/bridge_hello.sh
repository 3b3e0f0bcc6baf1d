#!/bin/sh
# Requests per second and latency of GET /hello on the bridge, with wrk at 1,
# 16 and 64 keep-alive connections, 3 s each.
#   bench/bridge_hello.sh [BUILD_DIR] [PORT]
set -eu

build=${1:-build}
port=${2:-47900}
program="$build/bench/bridge_bench"
[ -x "$program" ] || { echo "missing $program (build target bridge_bench)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

out=$(mktemp)
"$program" "$port" >"$out" &
server=$!
trap 'kill "$server" 2>/dev/null; rm -f "$out"' EXIT INT TERM
for _ in $(seq 50); do
  grep -q listening "$out" && break
  sleep 0.1
done
grep -q listening "$out" || { echo "bridge_bench did not start" >&2; exit 1; }

url="http://127.0.0.1:$port/hello"
for connections in 1 16 64; do
  threads=$(( connections < 4 ? connections : 4 ))
  echo "== $connections connection(s), $threads thread(s)"
  wrk -t "$threads" -c "$connections" -d 3s --latency \
    -H "Host: 127.0.0.1:47831" -H "Origin: http://127.0.0.1:5173" "$url" |
    grep -E "Requests/sec|Latency|50%|75%|90%|99%|Non-2xx|Socket errors"
done
