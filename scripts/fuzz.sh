#!/usr/bin/env bash
# Builds the fuzz targets (clang, sanitizers) in build-fuzz and runs one of them.
# Usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   TARGET is the reader's short name (bmp runs build-fuzz/fuzz/bmp_fuzz); its corpus lives in
#   fuzz/corpus/TARGET and grows as the fuzzer finds new paths. Crashes land in fuzz-out/TARGET/.
#   Example: scripts/fuzz.sh bmp 600 -fork=4
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
target=$1
seconds=$2
shift 2
cd "$root"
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
exec "$binary" "${corpora[@]}" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" \
  -artifact_prefix="fuzz-out/$target/" "$@"
