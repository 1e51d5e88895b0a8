#!/usr/bin/env bash
# Builds the codec's libFuzzer target with clang++ (ASan, UBSan) in build-fuzz/ and runs it for a
# bounded number of inputs from the seed corpus in fuzz/corpus, so that a crash fails the test
# command. FUZZ_RUNS (default 20000) and FUZZ_SECONDS (default 60) bound the run; new inputs the
# run finds go to build-fuzz/corpus, never into the repository. A crash leaves its input in
# build-fuzz/ (crash-*): turn it into a regression test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
compiler=${FUZZ_CXX:-clang++}
if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "fuzz.sh: $compiler not found; skipping the codec fuzz run" >&2
  exit 0
fi
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target hl7_codec_fuzz
mkdir -p "$build/corpus"
cd "$build"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ./hl7_codec_fuzz -runs="${FUZZ_RUNS:-20000}" -max_total_time="${FUZZ_SECONDS:-60}" \
  -max_len=8192 -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
  "$build/corpus" "$root/fuzz/corpus"
