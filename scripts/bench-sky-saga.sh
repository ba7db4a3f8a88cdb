#!/usr/bin/env bash
# Whole-process benchmark of relumina-cli sky beside SAGA GIS's Sky View Factor (saga_cmd ta_lighting)
# on the same 4096 x 4096 heightmap, all on the same 4 processors (taskset), run interleaved (ours,
# SAGA radius 10, ours, ...) so that a machine busy with other work slows both alike; medians and
# ratios. SAGA runs with 16 sectors and a search radius of 10 cells (its fast setting: it sees only
# the nearest 10 pixels, where ours sees the whole map), and once with no radius, multi-scale.
#
#   scripts/bench-sky-saga.sh [--runs N] [--size N] [--cpus LIST] [--work DIR] [--output EXT] [--no-unlimited]
#
# --runs          runs of the two fast commands (default 5; the median is reported)
# --size          side of the heightmap (default 4096)
# --cpus          processors both run on (taskset -c; default 0-3)
# --work          folder for the heightmap and outputs (default build-bench-sky/ in the tree)
# --output        our output's format: pgm (default: uncompressed, as SAGA's own grid .sdat is) or
#                 png (adds deflate's time)
# --no-unlimited  skip SAGA's run without a radius (minutes)
#
# SAGA is a benchmark peer only: this script installs it (package saga) when saga_cmd is missing;
# nothing else needs it. Also needs a release build, GDAL's Python bindings with numpy
# and GNU bc (scripts/setup-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${RELUMINA_CLI:-$root/build/cli/relumina-cli}
runs=5
size=4096
cpus=0-3
work=$root/build-bench-sky
unlimited=1
output=pgm
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --no-unlimited) unlimited=0; shift ;;
    *) echo "bench-sky-saga: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$cli" ] || { echo "bench-sky-saga: $cli is missing: build it first" >&2; exit 1; }
if ! command -v saga_cmd >/dev/null; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y saga >/dev/null
fi
case $output in pgm | png) ;; *) echo "bench-sky-saga: --output takes pgm or png" >&2; exit 2 ;; esac
threads=$(taskset -c "$cpus" nproc)
mkdir -p "$work"
map=$work/map$size
[ -f "$map.tif" ] || /usr/bin/python3 "$root/scripts/make-bench-heightmap.py" "$size" "$map"
# SAGA's own grid, imported once (not timed)
[ -f "$map.sgrd" ] || saga_cmd io_gdal 0 -FILES "$map.tif" -GRIDS "$map.sgrd" >/dev/null 2>&1
[ -f "$map.sgrd" ] || { echo "bench-sky-saga: SAGA did not import $map.tif" >&2; exit 1; }

. "$root/scripts/bench-lib.sh"

# A red level of 255 stands for 255 pixel widths: the heights SAGA reads from the same file, its cells
# being one unit wide.
ours="taskset -c $cpus '$cli' sky '$map.bmp' -o '$work/ours.$output' --sky-directions 16 --relief-height 255 --threads $threads --no-sync -q"
saga10="taskset -c $cpus saga_cmd -c=$threads ta_lighting 3 -DEM '$map.sgrd' -VISIBLE '$work/vis10.sgrd' -SVF '$work/svf10.sgrd' -NDIRS 16 -RADIUS 10 -METHOD 0"
sagaAll="taskset -c $cpus saga_cmd -c=$threads ta_lighting 3 -DEM '$map.sgrd' -VISIBLE '$work/visall.sgrd' -SVF '$work/svfall.sgrd' -NDIRS 16 -RADIUS $((2 * size)) -METHOD 1"
interleave "$ours" "$saga10"
ma=${MEDIANS[0]} mb=${MEDIANS[1]}
echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg); cpus $cpus; $runs interleaved runs, medians"
echo
echo "| ${size}², 16 directions | seconds | ratio to SAGA radius 10 |"
echo "|---|---|---|"
printf "| relumina-cli sky (whole map, BMP in, $output out) | %.3f | %.4f |\n" "$ma" "$(echo "$ma / $mb" | bc -l)"
printf '| saga_cmd ta_lighting 3, radius 10 | %.3f | 1 |\n' "$mb"
if [ $unlimited = 1 ]; then
  mc=$(seconds "$sagaAll")
  printf '| saga_cmd ta_lighting 3, no radius, multi-scale (1 run) | %.3f | %.2f |\n' "$mc" "$(echo "$mc / $mb" | bc -l)"
fi
