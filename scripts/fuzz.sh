#!/usr/bin/env bash
# Builds the fuzz targets (clang, sanitizers) in build-fuzz and runs one of them.
# Usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   TARGET is the reader's short name (bmp runs build-fuzz/fuzz/bmp_fuzz); its corpus lives in
#   fuzz/corpus/TARGET and grows as the fuzzer finds new paths. Crashes land in fuzz-out/TARGET/.
#   Example: scripts/fuzz.sh bmp 600 -fork=4
# Usage: scripts/fuzz.sh --rates [SECONDS]
#   builds every target and runs each one alone for SECONDS (default 10) on its corpus, then prints
#   its executions per second (libFuzzer's own figure at the end of the run).
set -euo pipefail
if [ $# -lt 1 ] || { [ "$1" != --rates ] && [ $# -lt 2 ]; }; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...] | --rates [SECONDS]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ "$1" = --rates ]; then
  seconds=${2:-10}
  printf '%-6s %12s %10s\n' target "exec/s" runs
  for src in fuzz/*_fuzz.cpp; do
    t=$(basename "$src" _fuzz.cpp)
    log=$(mktemp)
    "$0" "$t" "$seconds" >"$log" 2>&1 || true
    rate=$(sed -n 's/.*exec\/s: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    runs=$(sed -n "s/^Done \([0-9]*\) runs.*/\1/p" "$log" | tail -n 1)
    printf '%-6s %12s %10s\n' "$t" "${rate:-?}" "${runs:-?}"
    rm -f "$log"
  done
  exit 0
fi
target=$1
seconds=$2
shift 2
if [ ! -f "fuzz/${target}_fuzz.cpp" ]; then
  echo "no fuzz target $target (expected fuzz/${target}_fuzz.cpp)" >&2
  exit 2
fi
dir=build-fuzz
mkdir -p "$dir"
if [ ! -f "$dir/build.ninja" ]; then
  if ! CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DRELUMINA_FUZZ=ON -DRELUMINA_GUI=OFF -DRELUMINA_TESTS=OFF >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    exit 1
  fi
fi
# The machine is shared: a bounded number of compile jobs (FUZZ_BUILD_JOBS, default 6).
if ! ninja -C "$dir" -j "${FUZZ_BUILD_JOBS:-6}" "${target}_fuzz" >"$dir/build.log" 2>&1; then
  grep -v '^\[' "$dir/build.log" | tail -n 80 >&2 || true
  echo "build failed in $dir (full log: $dir/build.log)" >&2
  exit 1
fi
binary=$dir/fuzz/${target}_fuzz
mkdir -p "fuzz/corpus/$target" "fuzz-out/$target"
# Every past finding stays in fuzz/regressions (the unit tests load them); the fuzzer starts
# from them too. An input taking more than 10 s is a finding.
corpora=("fuzz/corpus/$target")
if [ -d "fuzz/regressions/$target" ]; then corpora+=("fuzz/regressions/$target"); fi
# Inputs stay small (FUZZ_MAX_LEN, default 4096 bytes: every reader's structures fit, and a target
# keeps its rate; large inputs made the GIF target 30 times slower); an option given after it wins.
exec "$binary" "${corpora[@]}" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" -max_len="${FUZZ_MAX_LEN:-4096}" \
  -artifact_prefix="fuzz-out/$target/" "$@"
