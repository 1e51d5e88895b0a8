#!/usr/bin/env bash
# Builds the Release programs with the benchmarks (build-bench/) and runs every benchmark:
# start-up time and idle memory of the server, then each Google Benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
  -DTAVRIN_BUILD_BENCH=ON >/dev/null
cmake --build "$build"
python3 "$root/bench/startup.py" "$build/tavrin" 5

# Requests per second and latency of GET /api/health with 1, 16 and 64 keep-alive clients.
data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TAVRIN_DATA_DIR="$data" TAVRIN_PORT="$port" TAVRIN_START_BACKGROUND_SERVICES=false \
  "$build/tavrin" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
for clients in 1 16 64; do "$build/bench-tools/http_load" "$port" /api/health "$clients" 5; done
kill $server; wait $server 2>/dev/null || true
for program in "$build"/bench/*; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" --benchmark_min_time=0.2
done
