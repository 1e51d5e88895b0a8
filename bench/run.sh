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

# Requests per second and latency of GET /api/health, then of POST /api/editor/parse of one
# ADT^A01 of the shared corpus (an answer of about 167 KB), with 1, 16 and 64 keep-alive clients.
# The server runs as a local desktop install does (no sign-in required); CSRF checks are off so
# that the driver needs no session.
shared=${TAVRIN_SHARED_DIR:-$root/../shared}
data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TAVRIN_DATA_DIR="$data" TAVRIN_PORT="$port" TAVRIN_START_BACKGROUND_SERVICES=false \
  TAVRIN_CSRF_ENABLED=false "$build/tavrin" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
echo "== GET /api/health"
for clients in 1 16 64; do "$build/bench-tools/http_load" "$port" /api/health "$clients" 5; done
if [ -f "$shared/bench/make_corpus.py" ]; then
  python3 "$shared/bench/make_corpus.py" "$data/corpus" 2000 >/dev/null
  python3 - "$data/corpus/adt.hl7" "$data/editor-parse.json" <<'PY'
import json, sys
with open(sys.argv[1], "rb") as f:  # one message per line, segments split by CR
    message = f.readline().rstrip(b"\n").decode()
with open(sys.argv[2], "w") as f:
    json.dump({"content": message}, f)
PY
  echo "== POST /api/editor/parse, one ADT^A01 (goal: p99 below 5 ms at 64 clients)"
  # Each line is followed by the server's CPU time per answer (user and system, from /proc).
  ticks=$(getconf CLK_TCK)
  for clients in 1 16 64; do
    before=$(awk '{print $14 + $15}' "/proc/$server/stat")
    status=0
    line=$("$build/bench-tools/http_load" "$port" /api/editor/parse "$clients" 5 0 \
      "$data/editor-parse.json") || status=$?
    after=$(awk '{print $14 + $15}' "/proc/$server/stat")
    echo "$line"
    [ "$status" -eq 0 ] || exit "$status"
    answers=$(echo "$line" | sed -E 's/.* of ([0-9]+) failed.*/\1/')
    awk -v t=$((after - before)) -v hz="$ticks" -v n="$answers" \
      'BEGIN { if (n > 0) printf "%16s server CPU %.0f us per answer\n", "", t / hz / n * 1e6 }'
  done
else
  echo "== POST /api/editor/parse skipped: no $shared/bench/make_corpus.py (set TAVRIN_SHARED_DIR)"
fi
kill $server; wait $server 2>/dev/null || true
for program in "$build"/bench/*; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" --benchmark_min_time=0.2
done
