#!/usr/bin/env bash
# Whole-process benchmarks of relumina-cli beside gdaldem hillshade, on the same heightmaps, run
# interleaved (ours, theirs, ours, theirs, ...) so that a machine busy with other work slows both
# alike. Prints medians and ratios as Markdown tables.
#
#   scripts/bench-cli.sh [--runs N] [--sizes "512 4096 8192"] [--batch TILES] [--work DIR] [--no-sync]
#
# --runs      runs of each command per measurement (default 7; the median is reported)
# --sizes     square heightmap sizes for the single-picture comparison
# --batch     number of 1024 x 1024 tiles of the batch comparison (default 64; 0 skips it)
# --work      folder for the heightmaps and outputs (default build-bench-cli/ in the tree: on the
#             disk the outputs would go to, since the durable save's sync depends on it)
# --no-sync   also measure relumina-cli with --no-sync (when this relumina-cli has it)
#
# Needs: a release build (scripts/build.sh build -DCMAKE_BUILD_TYPE=Release), gdaldem and GDAL's
# Python bindings with numpy (scripts/setup-deps.sh), GNU time (/usr/bin/time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${RELUMINA_CLI:-$root/build/cli/relumina-cli}
runs=7
sizes="512 4096 8192"
batch=64
work=$root/build-bench-cli
nosync=0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --batch) batch=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --no-sync) nosync=1; shift ;;
    *) echo "bench-cli: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$cli" ] || { echo "bench-cli: $cli is missing: build it first" >&2; exit 1; }
command -v gdaldem >/dev/null || { echo "bench-cli: gdaldem is missing (scripts/setup-deps.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench-cli: GNU time is missing (scripts/setup-deps.sh)" >&2; exit 1; }
if [ $nosync = 1 ] && ! "$cli" light --help | grep -q -- --no-sync; then
  echo "bench-cli: this relumina-cli has no --no-sync; measuring the durable save only" >&2
  nosync=0
fi
mkdir -p "$work"
make_map() { # SIZE PREFIX [--png | SEED]
  local extra=()
  case ${3:-} in
    --png) extra=(--png) ;;
    "") ;;
    *) extra=(--seed "$3") ;;
  esac
  [ -f "$2.bmp" ] && [ -f "$2.tif" ] || /usr/bin/python3 "$root/scripts/make-bench-heightmap.py" "$1" "$2" "${extra[@]}"
}

# seconds, median, ms, ratio and interleave (which reads $runs).
. "$root/scripts/bench-lib.sh"

# interleave OURS OTHERS... with "OURS --no-sync" right after OURS when --no-sync was asked. Sets
# MEDIANS in that order (the Kth of OTHERS at K + S), S to the --no-sync one's index (0 without
# it: nothing to print for it) and G to the last one's median (gdaldem's).
compare() {
  local ours=$1
  shift
  if [ $nosync = 1 ]; then interleave "$ours" "$ours --no-sync" "$@"; else interleave "$ours" "$@"; fi
  S=$nosync
  G=${MEDIANS[-1]}
}

echo "relumina-cli: $("$cli" --version); $(gdaldem --version 2>/dev/null | head -n 1)"
echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg); $runs interleaved runs, medians"
echo

# ---------------------------------------------------------------- start-up: 2 x 2
make_map 2 "$work/h2"
startup="'$cli' light '$work/h2.bmp' -o '$work/o2.bmp' -q"
if [ $nosync = 1 ]; then
  interleave "$startup" "'$cli' info '$work/h2.bmp'" "$startup --no-sync"
else
  interleave "$startup" "'$cli' info '$work/h2.bmp'"
fi
echo "| 2 × 2 | light | info | light / info |"
echo "|---|---|---|---|"
echo "| BMP | $(ms "${MEDIANS[0]}") | $(ms "${MEDIANS[1]}") | $(ratio "${MEDIANS[0]}" "${MEDIANS[1]}") |"
[ $nosync = 1 ] && echo "| BMP, light --no-sync | $(ms "${MEDIANS[2]}") | $(ms "${MEDIANS[1]}") | $(ratio "${MEDIANS[2]}" "${MEDIANS[1]}") |"
echo

# ---------------------------------------------------------------- one picture beside gdaldem
header="| size | light BMP→BMP | light PNG→PNG | gdaldem hillshade GTiff→GTiff | ratio BMP | ratio PNG |"
[ $nosync = 1 ] && header="| size | light BMP→BMP | with --no-sync | light PNG→PNG | gdaldem hillshade GTiff→GTiff | ratio BMP | ratio --no-sync | ratio PNG |"
echo "$header"
echo "$header" | sed 's/[^|]\+/---/g'
for n in $sizes; do
  [ -f "$work/h$n.png" ] || rm -f "$work/h$n.bmp"
  make_map "$n" "$work/h$n" --png
  ours="'$cli' light '$work/h$n.bmp' -o '$work/o$n.bmp' -q"
  png="'$cli' light '$work/h$n.png' -o '$work/o$n.png' -q"
  theirs="gdaldem hillshade -q '$work/h$n.tif' '$work/g$n.tif'"
  compare "$ours" "$png" "$theirs"
  p=${MEDIANS[1 + S]}
  times="| $(ms "${MEDIANS[0]}")" ratios="| $(ratio "${MEDIANS[0]}" "$G")"
  if [ $S != 0 ]; then times+=" | $(ms "${MEDIANS[S]}")" ratios+=" | $(ratio "${MEDIANS[S]}" "$G")"; fi
  echo "| $n² $times | $(ms "$p") | $(ms "$G") $ratios | $(ratio "$p" "$G") |"
done
echo

# ---------------------------------------------------------------- peak memory
big=$(echo "$sizes" | tr ' ' '\n' | sort -n | tail -n 1)
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
oursKiB=$(peak "$cli" light "$work/h$big.bmp" -o "$work/o$big.bmp" -q)
pngKiB=$(peak "$cli" light "$work/h$big.png" -o "$work/o$big.png" -q)
theirsKiB=$(peak gdaldem hillshade -q "$work/h$big.tif" "$work/g$big.tif")
perPixel() { awk -v k="$1" -v n="$big" 'BEGIN {printf "%.0f MiB, %.2f bytes per pixel", k / 1024, k * 1024 / (n * n)}'; }
echo "| peak memory at $big² | |"
echo "|---|---|"
echo "| relumina-cli light BMP→BMP | $(perPixel "$oursKiB") |"
echo "| relumina-cli light PNG→PNG | $(perPixel "$pngKiB") |"
echo "| gdaldem hillshade GTiff→GTiff | $(perPixel "$theirsKiB") |"
echo

# ---------------------------------------------------------------- batch of tiles
if [ "$batch" -gt 0 ]; then
  mkdir -p "$work/tiles"
  for ((t = 0; t < batch; t++)); do make_map 1024 "$work/tiles/t$t" "$t"; done
  rm -rf "$work/lit" "$work/litg" "$work/litx"
  mkdir -p "$work/lit" "$work/litg" "$work/litx"
  ours="'$cli' light '$work'/tiles/*.bmp --output-dir '$work/lit' --jobs 7 -q"
  perTile="ls '$work'/tiles/*.bmp | xargs -P7 -I{} '$cli' light {} --output-dir '$work/litx' -q"
  theirs="ls '$work'/tiles/*.tif | xargs -P7 -I{} sh -c 'gdaldem hillshade -q \"\$1\" \"$work/litg/\$(basename \"\$1\")\"' _ {}"
  compare "$ours" "$perTile" "$theirs"
  x=${MEDIANS[1 + S]}
  echo "| $batch × 1024², 7 at once | time | / gdaldem |"
  echo "|---|---|---|"
  echo "| relumina-cli light --jobs 7 | $(ms "${MEDIANS[0]}") | $(ratio "${MEDIANS[0]}" "$G") |"
  if [ $S != 0 ]; then echo "| relumina-cli light --jobs 7 --no-sync | $(ms "${MEDIANS[S]}") | $(ratio "${MEDIANS[S]}" "$G") |"; fi
  echo "| xargs -P7 relumina-cli light (one process per tile) | $(ms "$x") | $(ratio "$x" "$G") |"
  echo "| xargs -P7 gdaldem hillshade | $(ms "$G") | 1.00 |"
fi
