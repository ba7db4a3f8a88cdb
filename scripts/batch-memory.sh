#!/usr/bin/env bash
# How the batch memory budget holds: a batch of large heightmaps under several budgets, with the
# most the workers reserved at once (relumina-cli -v) beside the process's peak resident memory
# (GNU time). Prints a Markdown table.
#
#   scripts/batch-memory.sh [--size N] [--count K] [--jobs J] [--budgets "120M 250M 400M 4G"] [--work DIR]
#
# Needs a release build (scripts/build.sh build -DCMAKE_BUILD_TYPE=Release), ImageMagick and GNU
# time (/usr/bin/time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${RELUMINA_CLI:-$root/build/cli/relumina-cli}
size=4096
count=6
jobs=6
budgets="120M 250M 400M 4G"
work=$root/build-batch-memory
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --budgets) budgets=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$work"
inputs=()
for i in $(seq 1 "$count"); do
  f=$work/map$i.bmp
  [ -f "$f" ] || convert -size "${size}x${size}" "gradient:red-blue" -type TrueColor "BMP3:$f"
  inputs+=("$f")
done
echo "| budget | most reserved at once | peak resident | wall time |"
echo "|---|---|---|---|"
for b in $budgets; do
  log=$work/time.txt
  /usr/bin/time -v -o "$log" "$cli" light -q -v --jobs "$jobs" --memory-budget "$b" "${inputs[@]}" \
    --output-dir "$work/lit" 2>"$work/err.txt"
  reserved=$(sed -n "s/.*au plus \([0-9]*\) réservés.*/\1/p" "$work/err.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
  # A figure missing from the reports would print as 0 MB: stop instead.
  if [ -z "$reserved" ] || [ -z "$rss" ]; then
    echo "batch-memory: no reserved or resident figure for budget $b (see $work/err.txt, $log)" >&2
    exit 1
  fi
  echo "| $b | $((reserved / 1000000)) MB | $((rss * 1024 / 1000000)) MB | $wall |"
done
rm -rf "$work/lit"
