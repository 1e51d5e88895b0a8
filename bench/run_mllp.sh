#!/usr/bin/env bash
# The MLLP road side by side: our server with a deployed listener channel (every message parsed,
# validated, stored with its findings, run with its run records and acknowledged), then the two
# peer MLLP servers of ../shared/bench/peers (parse and acknowledge only), each driven by the same
# load driver with 8 client threads, a new connection per message and one persistent connection
# per thread.
#
#   [TAVRIN_BENCH_BUILD=dir] bash bench/run_mllp.sh [peers-dir-with-node_modules] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
peers=${1:-/tmp/peers}
seconds=${2:-10}
build=${TAVRIN_BENCH_BUILD:-"$root/build-bench"}  # TAVRIN_BENCH_BUILD: another Release build directory
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
  -DTAVRIN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target tavrin mllp_load mllp_road_setup >/dev/null
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
drive() {
  "$build/bench-tools/mllp_load" "$1" 8 "$seconds" connect
  "$build/bench-tools/mllp_load" "$1" 8 "$seconds" persistent
}

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
port=$(free_port)
TAVRIN_DATA_DIR="$data" "$build/bench-tools/mllp_road_setup" "$port" >/dev/null
TAVRIN_DATA_DIR="$data" TAVRIN_PORT="$(free_port)" "$build/tavrin" 2>/dev/null &
server=$!
wait_port "$port"
echo "== ours (stored)"
drive "$port"
kill "$server"; wait "$server" 2>/dev/null || true

if [ -d "$peers/node_modules" ]; then
  for peer in mllp_medplum.js mllp_nodehl7.js; do
    port=$(free_port)
    (cd "$peers" && exec node "$peer" "$port" >/dev/null 2>&1) &
    pid=$!
    wait_port "$port"
    echo "== $peer (not stored)"
    drive "$port"
    kill "$pid"; wait "$pid" 2>/dev/null || true
  done
fi
