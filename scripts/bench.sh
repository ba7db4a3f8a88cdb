#!/usr/bin/env bash
# Builds the benchmarks in release mode (tree build-bench/) and runs every program of bench/.
# Arguments go to each program, e.g.: scripts/bench.sh --benchmark_filter=Fast
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build-bench
bash "$root/scripts/setup-deps.sh"
bash "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DRELUMINA_BENCH=ON -DRELUMINA_GUI=OFF \
  -DRELUMINA_TESTS=OFF
for program in "$dir"/bench/*_bench; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" "$@"
done
