#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them; arguments go to each one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/fetch_face_networks.sh"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON >/dev/null
cmake --build "$build"
for b in "$build"/bin/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
