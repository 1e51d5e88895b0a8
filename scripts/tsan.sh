#!/usr/bin/env bash
# Builds the concurrent test files (those listed after CONCURRENT in tests/) with clang++ under
# ThreadSanitizer and clang's thread-safety analysis (-Werror=thread-safety) in build-tsan/, and
# runs the tests labelled `concurrent`, so that a data race or a lock taken against its
# annotations fails the test command. Reports from libraries built without the sanitizer are
# suppressed narrowly by tests/tsan.supp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
compiler=${TSAN_CXX:-clang++}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Debug \
  -DTAVRIN_TSAN=ON -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)" -L concurrent
