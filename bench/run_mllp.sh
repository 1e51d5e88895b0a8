#!/usr/bin/env bash
# The MLLP road side by side, in one run: our server with a deployed listener channel (every
# message parsed, validated, stored with its findings, run with its run records, made durable and
# only then acknowledged), then the two peer MLLP servers of ../shared/bench/peers (parse and
# acknowledge only, storing nothing), each driven by the same load driver. Our server's CPU is
# read from /proc around each load, and the disk's fdatasync is probed in the same data folder.
# Prints each figure and ratio beside its goal:
#   1. 64 senders, both modes: our rate at least 1.0x the faster peer's, our p99 within 2x of its p99;
#   2. 8 persistent senders: at most 250 us of server CPU per durable message;
#   4. 1 and 8 senders: p50 to the AA at most 1.5 x the fdatasync p50 + 0.3 ms.
#
#   [TAVRIN_BENCH_BUILD=dir] bash bench/run_mllp.sh [peers-dir-with-node_modules] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
peers=${1:-/tmp/peers}
seconds=${2:-10}
build=${TAVRIN_BENCH_BUILD:-"$root/build-bench"}  # TAVRIN_BENCH_BUILD: another Release build directory
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
  -DTAVRIN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target tavrin mllp_load mllp_road_setup sync_probe >/dev/null
tools="$build/bench-tools"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)
results=$(mktemp)
data=$(mktemp -d)
trap 'rm -rf "$data" "$results"' EXIT

# drive <who> <port> <pid> <senders> <mode>: one load, its line kept with the server's CPU.
drive() {
  local before after line
  before=$(cpu_ticks "$3")
  line=$("$tools/mllp_load" "$2" "$4" "$seconds" "$5")
  after=$(cpu_ticks "$3")
  echo "$1 $line cpu_seconds=$(awk -v a="$after" -v b="$before" -v t="$ticks_per_second" 'BEGIN { printf "%.3f", (a - b) / t }')" | tee -a "$results"
}

"$tools/sync_probe" "$data" 400 | sed 's/^/sync-before /' | tee -a "$results"
port=$(free_port)
TAVRIN_DATA_DIR="$data" "$tools/mllp_road_setup" "$port" >/dev/null
TAVRIN_DATA_DIR="$data" TAVRIN_PORT="$(free_port)" "$build/tavrin" 2>/dev/null &
server=$!
wait_port "$port"
echo "== ours (stored, durable before the AA)"
for load in "64 connect" "64 persistent" "8 persistent" "8 connect" "1 persistent" "1 connect"; do
  drive ours "$port" "$server" $load
done
kill "$server"; wait "$server" 2>/dev/null || true
"$tools/sync_probe" "$data" 400 | sed 's/^/sync-after /' | tee -a "$results"

if [ -d "$peers/node_modules" ]; then
  for peer in mllp_medplum.js mllp_nodehl7.js; do
    port=$(free_port)
    (cd "$peers" && exec node "$peer" "$port" >/dev/null 2>&1) &
    pid=$!
    wait_port "$port"
    echo "== $peer (not stored)"
    for load in "64 connect" "64 persistent" "8 persistent"; do
      drive "$peer" "$port" "$pid" $load
    done
    kill "$pid"; wait "$pid" 2>/dev/null || true
  done
else
  echo "no peers at $peers (see ../shared/bench/peers/README.md); goal 1 is not judged"
fi

python3 - "$results" <<'PY'
import re, sys
runs, syncs = {}, []
for line in open(sys.argv[1]):
    if line.startswith("sync-"):
        syncs.append(float(re.search(r"p50 ([\d.]+) ms", line).group(1)))
        continue
    who, mode, threads = line.split()[0], line.split()[1], int(re.search(r"threads=(\d+)", line).group(1))
    get = lambda key: float(re.search(key, line).group(1))
    runs[(who, threads, mode)] = dict(rate=get(r"([\d.]+) msg/s"), p50=get(r"p50 ([\d.]+) ms"),
                                      p99=get(r"p99 ([\d.]+) ms"), messages=get(r"messages=(\d+)"),
                                      cpu=get(r"cpu_seconds=([\d.]+)"))
def verdict(ok): return "met" if ok else "NOT MET"
print("\n== goals")
for mode in ("persistent", "connect"):
    ours = runs.get(("ours", 64, mode))
    peers = [r for (who, t, m), r in runs.items() if who != "ours" and t == 64 and m == mode]
    if not ours or not peers:
        continue
    best = max(peers, key=lambda r: r["rate"])
    rate, p99 = ours["rate"] / best["rate"], ours["p99"] / best["p99"]
    print(f"1. 64 senders {mode:10}: {ours['rate']:.0f} vs {best['rate']:.0f} msg/s = {rate:.2f}x (goal >= 1.0x) {verdict(rate >= 1.0)}; "
          f"p99 {ours['p99']:.2f} vs {best['p99']:.2f} ms = {p99:.2f}x (goal <= 2x) {verdict(p99 <= 2.0)}")
ours8 = runs.get(("ours", 8, "persistent"))
if ours8:
    per = ours8["cpu"] / ours8["messages"] * 1e6
    print(f"2. 8 persistent senders: {per:.0f} us server CPU per message (goal <= 250 us) {verdict(per <= 250)}")
sync = max(syncs) if syncs else 0
bound = 1.5 * sync + 0.3
for threads in (1, 8):
    for mode in ("connect", "persistent"):
        r = runs.get(("ours", threads, mode))
        if r:
            print(f"4. {threads} sender(s) {mode:10}: p50 {r['p50']:.2f} ms, fdatasync p50 {sync:.3f} ms, bound {bound:.2f} ms "
                  f"= {r['p50'] / bound:.2f}x of the bound (goal <= 1.0x) {verdict(r['p50'] <= bound)}")
for (who, threads, mode), r in sorted(runs.items()):
    print(f"   {who:16} {threads:3} {mode:10} {r['rate']:8.0f} msg/s  p50 {r['p50']:6.2f}  p99 {r['p99']:6.2f} ms  "
          f"cpu/msg {r['cpu'] / max(r['messages'], 1) * 1e6:6.0f} us")
PY
