#!/usr/bin/env bash
# Whole-process benchmark of a real terrain: a SIZE² Int16 GeoTIFF in metres (UTM, 30 m pixels,
# 0..~2000 m) lit by relumina-cli's sun model with diffuse shading and cast shadows into a GeoTIFF,
# beside `gdaldem hillshade` (which casts no shadows) on the same file, GeoTIFF out. Runs
# interleaved (ours, theirs, ...), medians of RUNS, as ratios; peak resident memory of each
# (GNU time's %M) in bytes per pixel.
#
#   scripts/bench-geotiff.sh [--runs N] [--size N] [--work DIR] [--cores LIST] [--deflate]
#
# --deflate measures instead the DEFLATE level of the GeoTIFFs we write: a smooth SIZE² lightmap
# and its map's UInt16 heights coded at level 1 and level 6 (gdal_translate, GDAL's writer as ours
# uses it), beside an uncompressed copy whose time is taken off as the process's and the reading's;
# ratios of the coding's time and of the sizes (`scripts/bench-geotiff.sh --deflate --size 2048`).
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
deflate=0
work=$root/build-bench-cli
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --deflate) deflate=1; shift ;;
    *) echo "bench-geotiff: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$cli" ] || { echo "bench-geotiff: $cli is missing: build it first" >&2; exit 1; }
command -v gdaldem >/dev/null || { echo "bench-geotiff: gdaldem is missing (scripts/setup-deps.sh)" >&2; exit 1; }
mkdir -p "$work"
# make_dem SIZE PATH noisy|smooth: a SIZE² Int16 GeoTIFF in metres (UTM 31N, 30 m), DEFLATE tiles;
# noisy: a relief whose lightmap barely compresses, nodata -32768; smooth: two long waves.
make_dem() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import sys
import numpy as np
from osgeo import gdal, osr
size, path, smooth = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "smooth"
y, x = np.mgrid[0:size, 0:size].astype(np.float64) / size
h = np.sin(x * 9.1) * np.cos(y * 7.3) + 0.5 * np.sin(x * 23.0 + y * 17.0)
if not smooth:
    h = h + 0.25 * np.cos(x * 61.0 - y * 53.0)
    h += np.random.default_rng(7).standard_normal((size, size)) * 0.02
h = (h - h.min()) / (h.max() - h.min()) * 2000.0
ds = gdal.GetDriverByName("GTiff").Create(path, size, size, 1, gdal.GDT_Int16, ["TILED=YES", "COMPRESS=DEFLATE"])
ds.SetGeoTransform([600000, 30, 0, 5000000, 0, -30])
srs = osr.SpatialReference()
srs.ImportFromEPSG(32631)
ds.SetProjection(srs.ExportToWkt())
band = ds.GetRasterBand(1)
if not smooth:
    band.SetNoDataValue(-32768)
band.WriteArray(np.round(h).astype(np.int16))
ds = None
PY
}
dem=$work/dem-$size.tif
if [ "$deflate" = 0 ] && [ ! -f "$dem" ]; then make_dem "$size" "$dem" noisy; fi
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cores")
. "$root/scripts/bench-lib.sh"
pixels=$((size * size))
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# medians of the lines "seconds kib" in a file: the time to the millisecond, the memory in KiB
median_time() { cut -d' ' -f1 "$1" | median | xargs printf '%.3f'; }
median_kib() { cut -d' ' -f2 "$1" | median | xargs printf '%.0f'; }

if [ "$deflate" = 1 ]; then
  # The DEFLATE level of the GeoTIFFs we write (GDAL's GTiff writer, tiled 256²): a smooth
  # lightmap, and the map's UInt16 heights, coded at level 1 and at level 6 by gdal_translate
  # (interleaved, medians), as time and size ratios.
  smooth=$work/smooth-$size.tif
  [ -f "$smooth" ] || make_dem "$size" "$smooth" smooth
  "$cli" light "$smooth" -o "$work/smooth-lit.tif" --model sun -q
  "$cli" convert "$smooth" "$work/smooth-h16.tif" --depth 16
  echo "load average before: $load_before; cores: ${pin[*]:-any}"
  echo "| ${size}² GeoTIFF, tiled 256² | uncompressed | level 1 | level 6 | coding time 1/6 | size 1/6 |"
  echo "|---|---|---|---|---|---|"
  for what in smooth-lit smooth-h16; do
    for z in 0 1 6; do : >"$work/z$z.txt"; done
    for _ in $(seq "$runs"); do
      for z in 0 1 6; do
        co=(-co COMPRESS=DEFLATE -co ZLEVEL=$z)
        [ $z = 0 ] && co=(-co COMPRESS=NONE)
        measure "${pin[@]}" gdal_translate -q -co TILED=YES "${co[@]}" "$work/$what.tif" "$work/z$z.tif" >>"$work/z$z.txt"
      done
    done
    t0=$(median_time "$work/z0.txt")
    t1=$(median_time "$work/z1.txt")
    t6=$(median_time "$work/z6.txt")
    b1=$(stat -c %s "$work/z1.tif")
    b6=$(stat -c %s "$work/z6.tif")
    # the coding's own time: beyond the uncompressed copy's (the process, the reading)
    printf '| %s | %s s | %s s, %d bytes | %s s, %d bytes | %.2f | %.3f |\n' "$what" "$t0" "$t1" "$b1" "$t6" "$b6" \
      "$(echo "($t1 - $t0) / ($t6 - $t0)" | bc -l)" "$(echo "$b1 / $b6" | bc -l)"
  done
  exit 0
fi

: >"$work/ours.txt"
: >"$work/theirs.txt"
for _ in $(seq "$runs"); do
  measure "${pin[@]}" "$cli" light "$dem" -o "$work/ours.tif" --model sun -q >>"$work/ours.txt"
  measure "${pin[@]}" gdaldem hillshade -q "$dem" "$work/theirs.tif" >>"$work/theirs.txt"
done
t_ours=$(median_time "$work/ours.txt")
t_theirs=$(median_time "$work/theirs.txt")
m_ours=$(median_kib "$work/ours.txt")
m_theirs=$(median_kib "$work/theirs.txt")
echo "load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg); cores: ${pin[*]:-any}"
echo "| ${size}² Int16 GeoTIFF → GeoTIFF | time (median of $runs) | peak memory | bytes per pixel |"
echo "|---|---|---|---|"
printf '| relumina-cli light --model sun (diffuse, cast shadows) | %s s | %d MiB | %.2f |\n' "$t_ours" $((m_ours / 1024)) "$(echo "$m_ours * 1024 / $pixels" | bc -l)"
printf '| gdaldem hillshade (no shadows) | %s s | %d MiB | %.2f |\n' "$t_theirs" $((m_theirs / 1024)) "$(echo "$m_theirs * 1024 / $pixels" | bc -l)"
printf '| ratio | %.2f | %.2f | |\n' "$(echo "$t_ours / $t_theirs" | bc -l)" "$(echo "$m_ours / $m_theirs" | bc -l)"
