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
# Beside them it prints the single writer's own ceiling in the same run (the received exchange's
# two rows on one connection and one thread, BM_ReceivedExchangeRowsOnTheWriter of stores_bench):
# what no listener can pass, however little else it does.
#
#   [TAVRIN_BENCH_BUILD=dir] bash bench/run_mllp.sh [peers-dir-with-node_modules] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
peers=${1:-/tmp/peers}
seconds=${2:-10}
build=${TAVRIN_BENCH_BUILD:-"$root/build-bench"}  # TAVRIN_BENCH_BUILD: another Release build directory
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
  -DTAVRIN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target tavrin mllp_load mllp_road_setup sync_probe stores_bench >/dev/null
tools="$build/bench-tools"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)
results=$(mktemp)
writer=$(mktemp)
data=$(mktemp -d)
trap 'rm -rf "$data" "$results" "$writer"' EXIT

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

echo "== the writer alone (one connection, one thread, nothing else)"
(cd "$data" && "$build/bench/stores_bench" --benchmark_filter='BM_ReceivedExchangeRowsOnTheWriter' \
  --benchmark_min_time=1 --benchmark_format=json --benchmark_out="$writer" >/dev/null)

python3 - "$results" "$writer" <<'PY'
import json, re, sys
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
ceiling = {}
for b in json.load(open(sys.argv[2]))["benchmarks"]:
    ceiling[int(b["name"].split("/")[1])] = b["items_per_second"]
if ceiling:
    print("   the writer alone: " + ", ".join(f"{per} a batch {rate:.0f} exchanges/s ({1e6 / rate:.0f} us each)"
                                          for per, rate in sorted(ceiling.items())))
    for mode in ("persistent", "connect"):
        peers = [r for (who, t, m), r in runs.items() if who != "ours" and t == 64 and m == mode]
        if peers and 64 in ceiling:
            best = max(r["rate"] for r in peers)
            print(f"   64 senders {mode:10}: the writer alone stores at most {ceiling[64] / best:.2f}x the faster peer's rate")
    # At 8 closed-loop senders a batch of b exchanges holds the writer T(b) = b / ceiling(b) and
    # each of its messages waits for it and for a sync after it, while the 8 senders together
    # can send no faster than the writer stores: the mean time to the AA is at least
    # max(T(b) + sync, 8 T(b) / b), whatever b the batches have.
    best = min((max(per / rate * 1e3 + sync, 8 / rate * 1e3), per) for per, rate in ceiling.items())
    print(f"   8 senders: the writer alone and one sync allow at best {best[0]:.2f} ms (batches of {best[1]}), "
          f"{best[0] / bound:.2f}x the bound of goal 4")
for (who, threads, mode), r in sorted(runs.items()):
    print(f"   {who:16} {threads:3} {mode:10} {r['rate']:8.0f} msg/s  p50 {r['p50']:6.2f}  p99 {r['p99']:6.2f} ms  "
          f"cpu/msg {r['cpu'] / max(r['messages'], 1) * 1e6:6.0f} us")
PY
