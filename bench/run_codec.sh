#!/usr/bin/env bash
# The codec benchmark side by side with the JavaScript peer parsers, in one run on one machine:
# generates the shared corpus (ADT, ORU, MDM), builds hl7_codec_bench in Release (build-codec-rel/),
# runs it (each benchmark three times, the best counting), runs the peers over the same files
# (each its best of three passes) and prints a table with the ratios.
#
#   bash bench/run_codec.sh [COUNT]      # messages per corpus file, default 2000
#
# TAVRIN_SHARED_DIR (default ../shared beside the repository) holds bench/make_corpus.py and
# bench/peers; the peers are copied to a temp folder and installed there with npm.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
shared=${TAVRIN_SHARED_DIR:-$root/../shared}
count=${1:-2000}
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-codec-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus"
build="$root/build-codec-rel"

python3 "$shared/bench/make_corpus.py" "$corpus" "$count" >/dev/null

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON \
  -DTAVRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target hl7_codec_bench >/dev/null

# Each benchmark runs three times and its best run counts, as each peer's best of three passes
# over the corpus does: both figures are then the same statistic.
"$build/bench/hl7_codec_bench" --corpus="$corpus" --benchmark_min_time=1 \
  --benchmark_repetitions=3 --benchmark_out="$work/ours.json" --benchmark_out_format=json

peers_out="$work/peers.txt"
: >"$peers_out"
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  cp -r "$shared/bench/peers" "$work/peers"
  (cd "$work/peers" && npm install --no-audit --no-fund --silent >/dev/null 2>&1) || true
  for kind in adt oru mdm; do
    (cd "$work/peers" && node parse.js "$corpus/$kind.hl7") | tee -a "$peers_out" || true
  done
else
  echo "node/npm not found: the peers are not run" >&2
fi

python3 - "$work/ours.json" "$peers_out" <<'PY'
import json, re, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    op, kind = b["name"].split("/")[:2]
    if (op, kind) not in ours or b["MB/s"] > ours[(op, kind)][0]:
        ours[(op, kind)] = (b["MB/s"], b["messages/s"])
peers = {}
for line in open(sys.argv[2]):
    m = re.match(r"(.+) (\w+)\.hl7: \d+ msgs ([\d.]+) MB/s (\d+) msg/s", line.strip())
    if m:
        peers.setdefault(m.group(2), []).append((m.group(1), float(m.group(3)), float(m.group(4))))
print()
print("| operation | corpus | ours MB/s | ours msg/s | faster peer | peer MB/s | ratio |")
print("|---|---|---|---|---|---|---|")
for (op, kind), (mbs, msgs) in sorted(ours.items(), key=lambda x: (x[0][1], x[0][0])):
    best = max(peers.get(kind, []), key=lambda p: p[1], default=None)
    if best:
        print(f"| {op} | {kind} | {mbs:.1f} | {msgs:.0f} | {best[0]} | {best[1]:.1f} | {mbs / best[1]:.1f}x |")
    else:
        print(f"| {op} | {kind} | {mbs:.1f} | {msgs:.0f} | - | - | - |")
PY
