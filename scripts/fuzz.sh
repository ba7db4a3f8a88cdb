#!/usr/bin/env bash
# Builds the fuzz targets (clang, sanitizers) in build-fuzz and runs one of them.
# Usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#        scripts/fuzz.sh --build-only      (every target built, none run: ./test.sh does this)
#   TARGET is the reader's short name (bmp runs build-fuzz/fuzz/bmp_fuzz); its corpus lives in
#   fuzz/corpus/TARGET and grows as the fuzzer finds new paths. Crashes land in fuzz-out/TARGET/.
#   Example: scripts/fuzz.sh bmp 600 -fork=4
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# The machine may be shared: a bounded number of compile jobs (FUZZ_BUILD_JOBS, default: the
# processors, at most 6).
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
export BUILD_JOBS=${FUZZ_BUILD_JOBS:-$jobs}
build() {
  CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRELUMINA_FUZZ=ON -DRELUMINA_GUI=OFF -DRELUMINA_TESTS=OFF -- "$@"
}
if [ "${1:-}" = "--build-only" ]; then
  build relumina_fuzz_targets
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...] | $0 --build-only" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [ ! -f "fuzz/${target}_fuzz.cpp" ]; then
  echo "no fuzz target $target (expected fuzz/${target}_fuzz.cpp)" >&2
  exit 2
fi
build "${target}_fuzz"
dir=build-fuzz
binary=$dir/fuzz/${target}_fuzz
mkdir -p "fuzz/corpus/$target" "fuzz-out/$target"
# Every past finding stays in fuzz/regressions (the unit tests load them); the fuzzer starts
# from them too. An input taking more than 10 s is a finding.
corpora=("fuzz/corpus/$target")
if [ -d "fuzz/regressions/$target" ]; then corpora+=("fuzz/regressions/$target"); fi
exec "$binary" "${corpora[@]}" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" \
  -artifact_prefix="fuzz-out/$target/" "$@"
