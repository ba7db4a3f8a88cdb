#!/usr/bin/env bash
# Whole-process benchmark of a real terrain: a SIZE² Int16 GeoTIFF in metres (UTM, 30 m pixels,
# 0..~2000 m) lit by relumina-cli's sun model with diffuse shading and cast shadows into a GeoTIFF,
# beside `gdaldem hillshade` (which casts no shadows) on the same file, GeoTIFF out. Runs
# interleaved (ours, theirs, ...), medians of RUNS, as ratios; peak resident memory of each
# (GNU time's %M) in bytes per pixel.
#
#   scripts/bench-geotiff.sh [--runs N] [--size N] [--work DIR] [--cores LIST]
#
# Both commands run pinned to the same processors (taskset, default 0-6: seven cores); the load
# average of the machine is printed with the figures.
#
# Needs a release build (build/cli/relumina-cli), gdaldem and gdal_translate, GDAL's Python
# bindings with numpy, GNU time (scripts/setup-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${RELUMINA_CLI:-$root/build/cli/relumina-cli}
runs=7
size=4096
cores=0-6
work=$root/build-bench-cli
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) echo "bench-geotiff: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$cli" ] || { echo "bench-geotiff: $cli is missing: build it first" >&2; exit 1; }
command -v gdaldem >/dev/null || { echo "bench-geotiff: gdaldem is missing (scripts/setup-deps.sh)" >&2; exit 1; }
mkdir -p "$work"
dem=$work/dem-$size.tif
if [ ! -f "$dem" ]; then
  /usr/bin/python3 - "$size" "$dem" <<'PY'
import sys
import numpy as np
from osgeo import gdal, osr
size, path = int(sys.argv[1]), sys.argv[2]
y, x = np.mgrid[0:size, 0:size].astype(np.float64) / size
h = (np.sin(x * 9.1) * np.cos(y * 7.3) + 0.5 * np.sin(x * 23.0 + y * 17.0) + 0.25 * np.cos(x * 61.0 - y * 53.0))
h += np.random.default_rng(7).standard_normal((size, size)) * 0.02
h = (h - h.min()) / (h.max() - h.min()) * 2000.0
ds = gdal.GetDriverByName("GTiff").Create(path, size, size, 1, gdal.GDT_Int16, ["TILED=YES", "COMPRESS=DEFLATE"])
ds.SetGeoTransform([600000, 30, 0, 5000000, 0, -30])
srs = osr.SpatialReference()
srs.ImportFromEPSG(32631)
ds.SetProjection(srs.ExportToWkt())
band = ds.GetRasterBand(1)
band.SetNoDataValue(-32768)
band.WriteArray(np.round(h).astype(np.int16))
ds = None
PY
fi
pin=""
command -v taskset >/dev/null && pin="taskset -c $cores"
ours="$pin '$cli' light '$dem' -o '$work/ours.tif' --model sun -q"
theirs="$pin gdaldem hillshade -q '$dem' '$work/theirs.tif'"
measure() { # COMMAND -> "seconds kilobytes" (the time to the millisecond; GNU time's to the hundredth)
  local start end
  start=$(date +%s%N)
  /usr/bin/time -o "$work/time.txt" -f "%M" bash -c "$1" >/dev/null 2>&1
  end=$(date +%s%N)
  echo "$(echo "($end - $start) / 1000000000" | bc -l | xargs printf '%.3f') $(tail -1 "$work/time.txt")"
}
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$work/ours.txt"
: >"$work/theirs.txt"
for _ in $(seq "$runs"); do
  measure "$ours" >>"$work/ours.txt"
  measure "$theirs" >>"$work/theirs.txt"
done
t_ours=$(cut -d' ' -f1 "$work/ours.txt" | median)
t_theirs=$(cut -d' ' -f1 "$work/theirs.txt" | median)
m_ours=$(cut -d' ' -f2 "$work/ours.txt" | median)
m_theirs=$(cut -d' ' -f2 "$work/theirs.txt" | median)
pixels=$((size * size))
echo "load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg); cores: ${pin:-any}"
echo "| ${size}² Int16 GeoTIFF → GeoTIFF | time (median of $runs) | peak memory | bytes per pixel |"
echo "|---|---|---|---|"
printf '| relumina-cli light --model sun (diffuse, cast shadows) | %s s | %d MiB | %.2f |\n' "$t_ours" $((m_ours / 1024)) "$(echo "$m_ours * 1024 / $pixels" | bc -l)"
printf '| gdaldem hillshade (no shadows) | %s s | %d MiB | %.2f |\n' "$t_theirs" $((m_theirs / 1024)) "$(echo "$m_theirs * 1024 / $pixels" | bc -l)"
printf '| ratio | %.2f | %.2f | |\n' "$(echo "$t_ours / $t_theirs" | bc -l)" "$(echo "$m_ours / $m_theirs" | bc -l)"
