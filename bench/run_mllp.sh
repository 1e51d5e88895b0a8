#!/usr/bin/env bash
# The MLLP road side by side, in one run: our server with a deployed listener channel (every
# message parsed, validated, stored with its findings, run with its run records, made durable and
# only then acknowledged), then the two peer MLLP servers of ../shared/bench/peers (parse and
# acknowledge only, storing nothing), each driven by the same load driver. Our server is started
# for each load on the same data folder, so that the commits it reports at its stop are the
# load's; its CPU is read from /proc around each load, and the disk's fdatasync is probed in the
# same data folder. Beside the figures it prints the single writer's own ceiling in the same run
# (the received exchange's two rows on one connection and one thread, 1, 8 and 64 a batch,
# BM_ReceivedExchangeRowsOnTheWriter of stores_bench), read at the batch size the road reached
# (messages per commit of the load): what no listener can pass, however little else it does.
# The goals, each printed beside its figure:
#   1. 64 persistent senders: at least 0.7 of the writer's ceiling, p99 within 3x the faster peer's;
#   2. 8 persistent senders: at most 250 us of server CPU per durable message;
#   3. 8 persistent senders: at least 0.6 of the writer's ceiling;
#   4. 64 connection-per-message senders: at least 1.0x the faster peer; 1 sender: p50 to the AA
#      at most 1.5 x the fdatasync p50 + 0.3 ms.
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

# measure <who> <port> <pid> <senders> <mode>: one load, its line with the server's CPU.
measure() {
  local before after line
  before=$(cpu_ticks "$3")
  line=$("$tools/mllp_load" "$2" "$4" "$seconds" "$5")
  after=$(cpu_ticks "$3")
  echo "$1 $line cpu_seconds=$(awk -v a="$after" -v b="$before" -v t="$ticks_per_second" 'BEGIN { printf "%.3f", (a - b) / t }')"
}

"$tools/sync_probe" "$data" 400 | sed 's/^/sync-before /' | tee -a "$results"
port=$(free_port)
TAVRIN_DATA_DIR="$data" "$tools/mllp_road_setup" "$port" >/dev/null
stops=$(mktemp)
echo "== ours (stored, durable before the AA)"
for load in "64 connect" "64 persistent" "8 persistent" "8 connect" "1 persistent" "1 connect"; do
  TAVRIN_DATA_DIR="$data" TAVRIN_PORT="$(free_port)" "$build/tavrin" 2>"$stops" &
  server=$!
  wait_port "$port"
  line=$(measure ours "$port" "$server" $load)
  kill "$server"; wait "$server" 2>/dev/null || true
  # "TAVRIN wrote <operations> operations in <commits> commits", said at the stop.
  commits=$(sed -n 's/^TAVRIN wrote [0-9]* operations in \([0-9]*\) commits$/\1/p' "$stops")
  echo "$line commits=${commits:-0}" | tee -a "$results"
done
rm -f "$stops"
"$tools/sync_probe" "$data" 400 | sed 's/^/sync-after /' | tee -a "$results"

if [ -d "$peers/node_modules" ]; then
  for peer in mllp_medplum.js mllp_nodehl7.js; do
    port=$(free_port)
    (cd "$peers" && exec node "$peer" "$port" >/dev/null 2>&1) &
    pid=$!
    wait_port "$port"
    echo "== $peer (not stored)"
    for load in "64 connect" "64 persistent" "8 persistent"; do
      measure "$peer" "$port" "$pid" $load | tee -a "$results"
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
import json, math, re, sys
runs, syncs = {}, []
for line in open(sys.argv[1]):
    if line.startswith("sync-"):
        syncs.append(float(re.search(r"p50 ([\d.]+) ms", line).group(1)))
        continue
    who, mode, threads = line.split()[0], line.split()[1], int(re.search(r"threads=(\d+)", line).group(1))
    get = lambda key, default=None: float(re.search(key, line).group(1)) if re.search(key, line) else default
    runs[(who, threads, mode)] = dict(rate=get(r"([\d.]+) msg/s"), p50=get(r"p50 ([\d.]+) ms"),
                                      p99=get(r"p99 ([\d.]+) ms"), messages=get(r"messages=(\d+)"),
                                      cpu=get(r"cpu_seconds=([\d.]+)"), commits=get(r"commits=(\d+)", 0))
ceiling = {}
for b in json.load(open(sys.argv[2]))["benchmarks"]:
    ceiling[int(b["name"].split("/")[1])] = b["items_per_second"]
def ceiling_at(batch):
    # The writer alone between the batch sizes measured, on a log scale of the batch size.
    sizes = sorted(ceiling)
    batch = min(max(batch, sizes[0]), sizes[-1])
    for low, high in zip(sizes, sizes[1:]):
        if batch <= high:
            t = (math.log(batch) - math.log(low)) / (math.log(high) - math.log(low))
            return ceiling[low] + t * (ceiling[high] - ceiling[low])
    return ceiling[sizes[-1]]
def batch_of(r):
    return r["messages"] / r["commits"] if r["commits"] else 1.0
def verdict(ok): return "met" if ok else "NOT MET"
def faster_peer(threads, mode):
    peers = [r for (who, t, m), r in runs.items() if who != "ours" and t == threads and m == mode]
    return max(peers, key=lambda r: r["rate"]) if peers else None
sync = max(syncs) if syncs else 0
bound = 1.5 * sync + 0.3
print("\n== goals (the writer's ceiling read at the batch size each load reached)")
ours = runs.get(("ours", 64, "persistent"))
if ours and ceiling:
    b = batch_of(ours); top = ceiling_at(b); share = ours["rate"] / top
    line = (f"1. 64 persistent senders: {ours['rate']:.0f} msg/s at {b:.1f} messages a commit, the writer alone "
            f"{top:.0f} = {share:.2f} of the ceiling (goal >= 0.7) {verdict(share >= 0.7)}")
    peer = faster_peer(64, "persistent")
    if peer:
        ratio = ours["p99"] / peer["p99"]
        line += f"; p99 {ours['p99']:.2f} vs {peer['p99']:.2f} ms = {ratio:.2f}x (goal <= 3x) {verdict(ratio <= 3.0)}"
    else:
        line += "; p99 against the peer not judged (no peers)"
    print(line)
ours8 = runs.get(("ours", 8, "persistent"))
if ours8:
    per = ours8["cpu"] / ours8["messages"] * 1e6
    print(f"2. 8 persistent senders: {per:.0f} us server CPU per message (goal <= 250 us) {verdict(per <= 250)}")
    if ceiling:
        b = batch_of(ours8); top = ceiling_at(b); share = ours8["rate"] / top
        print(f"3. 8 persistent senders: {ours8['rate']:.0f} msg/s at {b:.1f} messages a commit, the writer alone "
              f"{top:.0f} = {share:.2f} of the ceiling (goal >= 0.6) {verdict(share >= 0.6)}")
ours64c = runs.get(("ours", 64, "connect"))
peer = faster_peer(64, "connect")
if ours64c and peer:
    ratio = ours64c["rate"] / peer["rate"]
    print(f"4. 64 connection-per-message senders: {ours64c['rate']:.0f} vs {peer['rate']:.0f} msg/s = {ratio:.2f}x "
          f"(goal >= 1.0x) {verdict(ratio >= 1.0)}")
elif ours64c:
    print("4. 64 connection-per-message senders: not judged (no peers)")
for mode in ("persistent", "connect"):
    r = runs.get(("ours", 1, mode))
    if r:
        print(f"4. 1 sender {mode:10}: p50 {r['p50']:.2f} ms, fdatasync p50 {sync:.3f} ms, bound {bound:.2f} ms "
              f"= {r['p50'] / bound:.2f}x of the bound (goal <= 1.0x) {verdict(r['p50'] <= bound)}")
if ceiling:
    print("   the writer alone: " + ", ".join(f"{per} a batch {rate:.0f} exchanges/s ({1e6 / rate:.0f} us each)"
                                          for per, rate in sorted(ceiling.items())))
for (who, threads, mode), r in sorted(runs.items()):
    batch = f"  {batch_of(r):5.1f} a commit" if who == "ours" else ""
    print(f"   {who:16} {threads:3} {mode:10} {r['rate']:8.0f} msg/s  p50 {r['p50']:6.2f}  p99 {r['p99']:6.2f} ms  "
          f"cpu/msg {r['cpu'] / max(r['messages'], 1) * 1e6:6.0f} us{batch}")
PY
