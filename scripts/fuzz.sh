#!/usr/bin/env bash
# Builds the fuzz targets (clang, sanitizers) in build-fuzz and runs one of them.
# Usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#        scripts/fuzz.sh --build-only      (every target built, none run: ./test.sh does this)
#        scripts/fuzz.sh --rates [SECONDS] (each target alone for SECONDS, default 10, on its corpus:
#                                           its executions a second and runs, libFuzzer's figures)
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
if [ "${1:-}" = "--rates" ]; then
  seconds=${2:-10}
  build relumina_fuzz_targets >/dev/null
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
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...] | $0 --build-only | $0 --rates [SECONDS]" >&2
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
# Inputs stay small (FUZZ_MAX_LEN, default 4096 bytes: every reader's structures fit, and a target
# keeps its rate; large inputs made the GIF target 30 times slower); an option given after it wins.
exec "$binary" "${corpora[@]}" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" -max_len="${FUZZ_MAX_LEN:-4096}" \
  -artifact_prefix="fuzz-out/$target/" "$@"
