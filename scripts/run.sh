#!/usr/bin/env bash
# Installs what is missing, builds the Release server in build/ and starts it (127.0.0.1:5003 unless
# TAVRIN_HOST / TAVRIN_PORT say otherwise), with its data in the default per-user directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build" --target tavrin
exec "$root/build/tavrin"
