#!/usr/bin/env bash
# Builds the fuzz targets (clang, sanitizers) in build-fuzz and runs one of them.
# Usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#        scripts/fuzz.sh --build-only      (every target built, none run: ./test.sh does this)
#        scripts/fuzz.sh --rates [SECONDS] (each target alone for SECONDS, default 10, on its corpus:
#                                           its executions a second and runs, libFuzzer's figures)
#        scripts/fuzz.sh --merge TARGET|all (the corpus minimised again with -merge=1, below)
#        scripts/fuzz.sh --runs TARGET RUNS WORKERS (a campaign of RUNS executions, below)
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
# The extension a kept input is named with: the one its reader answers to, after its content where
# one target reads several formats (the damage sweep picks the reader from it).
extension_of() {
  local target=$1 file=$2 head
  head=$(head -c 16 "$file" | tr -c '[:print:]' '.')
  case "$target" in
    jpeg) echo jpg ;;
    raw) echo r16 ;;
    ppm)
      case "$head" in
        P1* | P4*) echo pbm ;; P2* | P5*) echo pgm ;; P7*) echo pam ;; Pf* | PF*) echo pfm ;; *) echo ppm ;;
      esac ;;
    gdal)
      case "$head" in
        '<VRT'*) echo vrt ;;
        *) if head -c 64 "$file" | grep -aqi ncols; then echo asc; else echo tif; fi ;;
      esac ;;
    *) echo "$target" ;;
  esac
}
# --merge TARGET|all: the corpus minimised again with libFuzzer's -merge=1 (same binary, options
# and FUZZ_MAX_LEN cap as a run). The hand-made seeds (pictures written by other programs, which
# the damage sweep and the tests use) stay whole; what runs have grown (fuzz/corpus/TARGET's SHA-1
# files, its TARGET-NNN.EXT files from earlier merges, and FUZZ_GROWN/TARGET if given) is merged
# into them, keeping only what adds coverage beyond them and the regressions (which every run
# loads too, so they are not kept twice). A kept input keeps its name; a new one is named
# TARGET-NNN.EXT. The result replaces fuzz/corpus/TARGET.
if [ "${1:-}" = "--merge" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 --merge TARGET|all" >&2; exit 2; }
  targets=("$2")
  if [ "$2" = all ]; then
    targets=()
    for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" _fuzz.cpp)"); done
  fi
  build relumina_fuzz_targets >/dev/null
  for t in "${targets[@]}"; do
    [ -f "fuzz/${t}_fuzz.cpp" ] || { echo "no fuzz target $t" >&2; exit 2; }
    work=$(mktemp -d)
    mkdir -p "$work/merged" "$work/grown"
    declare -A named=()
    last=0
    for f in "fuzz/corpus/$t"/*; do
      [ -f "$f" ] || continue
      name=$(basename "$f")
      if [[ "$name" =~ ^[0-9a-f]{40}$ ]]; then
        cp "$f" "$work/grown/"
        continue
      fi
      named[$(sha1sum <"$f" | cut -c1-40)]=$name
      if [[ "$name" =~ ^$t-0*([0-9]+)\. ]]; then
        cp "$f" "$work/grown/"
        [ "${BASH_REMATCH[1]}" -gt "$last" ] && last=${BASH_REMATCH[1]}
      else
        cp "$f" "$work/merged/"
      fi
    done
    if [ -n "${FUZZ_GROWN:-}" ] && [ -d "$FUZZ_GROWN/$t" ]; then cp "$FUZZ_GROWN/$t"/* "$work/grown/"; fi
    if [ -d "fuzz/regressions/$t" ]; then cp "fuzz/regressions/$t"/* "$work/merged/"; fi
    "build-fuzz/fuzz/${t}_fuzz" -merge=1 -rss_limit_mb=2048 -timeout=10 -max_len="${FUZZ_MAX_LEN:-4096}" \
      "$work/merged" "$work/grown" >"$work/merge.log" 2>&1 || { tail -n 20 "$work/merge.log" >&2; exit 1; }
    if [ -d "fuzz/regressions/$t" ]; then
      for f in "fuzz/regressions/$t"/*; do rm -f "$work/merged/$(basename "$f")"; done
    fi
    rm -rf "fuzz/corpus/$t"
    mkdir -p "fuzz/corpus/$t"
    n=$last
    for f in $(ls -Sr "$work/merged"); do
      sum=$(sha1sum <"$work/merged/$f" | cut -c1-40)
      if [ -n "${named[$sum]:-}" ]; then
        name=${named[$sum]}
      else
        n=$((n + 1))
        name=$(printf '%s-%03d.%s' "$t" "$n" "$(extension_of "$t" "$work/merged/$f")")
      fi
      cp "$work/merged/$f" "fuzz/corpus/$t/$name"
    done
    unset named
    printf '%-6s %5d files %8d bytes (%d new)\n' "$t" "$(ls "fuzz/corpus/$t" | wc -l)" \
      "$(cat "fuzz/corpus/$t"/* | wc -c)" "$((n - last))"
    rm -rf "$work"
  done
  exit 0
fi
# How a target is run (its own options first; options given after them win).
fuzz_options() {
  local target=$1 seconds=$2
  # Every past finding stays in fuzz/regressions (the unit tests load them); the fuzzer starts
  # from them too. An input taking more than 10 s is a finding. Inputs stay small (FUZZ_MAX_LEN,
  # default 4096 bytes: every reader's structures fit, and a target keeps its rate; large inputs
  # made the GIF target 30 times slower).
  local corpora=("fuzz/corpus/$target")
  if [ -d "fuzz/regressions/$target" ]; then corpora+=("fuzz/regressions/$target"); fi
  printf '%s\n' "${corpora[@]}" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" \
    -max_len="${FUZZ_MAX_LEN:-4096}" -artifact_prefix="fuzz-out/$target/"
}
check_target() {
  if [ ! -f "fuzz/${1}_fuzz.cpp" ]; then
    echo "no fuzz target $1 (expected fuzz/${1}_fuzz.cpp)" >&2
    exit 2
  fi
}
# --runs TARGET RUNS WORKERS [options]: a campaign of RUNS executions shared by WORKERS processes
# (each -runs=RUNS/WORKERS, on the shared corpus), then what they did: the sum of each worker's
# executed units (libFuzzer's final stats, also written when a worker stops on a finding), the
# time, the rate and every finding left in fuzz-out/TARGET. Logs: fuzz-out/TARGET/worker-K.log.
# Pinning is the caller's: e.g. taskset -c 8-14 scripts/fuzz.sh --runs gif 10000000 7
if [ "${1:-}" = "--runs" ]; then
  [ $# -ge 4 ] || { echo "usage: $0 --runs TARGET RUNS WORKERS [libFuzzer options...]" >&2; exit 2; }
  target=$2 total=$3 workers=$4
  shift 4
  check_target "$target"
  build "${target}_fuzz" >/dev/null
  mkdir -p "fuzz/corpus/$target" "fuzz-out/$target"
  mapfile -t options < <(fuzz_options "$target" 86400)
  per=$(((total + workers - 1) / workers))
  before=$(ls "fuzz-out/$target" | grep -cv '^worker-' || true)
  start=$(date +%s)
  pids=()
  for k in $(seq 1 "$workers"); do
    "build-fuzz/fuzz/${target}_fuzz" "${options[@]}" -runs="$per" -print_final_stats=1 "$@" \
      >"fuzz-out/$target/worker-$k.log" 2>&1 &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
  seconds=$(($(date +%s) - start))
  runs=0
  for k in $(seq 1 "$workers"); do
    n=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "fuzz-out/$target/worker-$k.log" | tail -n 1)
    runs=$((runs + ${n:-0}))
  done
  findings=$(($(ls "fuzz-out/$target" | grep -cv '^worker-' || true) - before))
  printf '%-6s %d workers %12d runs %7d s %9d exec/s %d workers stopped early, %d findings in fuzz-out/%s\n' \
    "$target" "$workers" "$runs" "$seconds" "$((runs / (seconds > 0 ? seconds : 1)))" "$failed" "$findings" "$target"
  [ "$failed" -eq 0 ] && [ "$findings" -eq 0 ]
  exit
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...] | $0 --build-only | $0 --rates [SECONDS]" \
    "| $0 --merge TARGET|all | $0 --runs TARGET RUNS WORKERS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
check_target "$target"
build "${target}_fuzz"
mkdir -p "fuzz/corpus/$target" "fuzz-out/$target"
mapfile -t options < <(fuzz_options "$target" "$seconds")
exec "build-fuzz/fuzz/${target}_fuzz" "${options[@]}" "$@"
