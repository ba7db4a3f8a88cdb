#!/usr/bin/env bash
# Tiled lighting, whole processes (wall time and peak resident memory from /usr/bin/time):
#   big    one tile at a time beyond the pixel limit: a 32768² (2^30 pixels) RAW and the same heights
#          as a georeferenced GeoTIFF, lit with --tile 4096; the peak is checked against
#          (tile + 2 × halo)² × 6 bytes (the tile's pixels and 16-bit heights) + 192 MiB (GDAL's
#          64 MiB cache, the writer's blocks, the program itself)
#   goals  a 16384² RAW lit whole and at --tile 4096 (interleaved, medians of RUNS, as ratios), and a
#          65536² RAW (8 GiB of heights) at --tile 4096: peak and time per pixel against the 16384² whole
# Usage: scripts/bench-tiles.sh [big|goals|all] [RUNS]   (builds build/ first; maps go to $TMPDIR)
# The maps are made by scripts/make-tiles-heightmap.py (a smooth relief with noise, not repeated).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
runs=${2:-3}
# RELUMINA_CLI_BIN: another relumina-cli to measure (e.g. a copy, while build/ is rebuilt)
if [ -z "${RELUMINA_CLI_BIN:-}" ]; then bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release >/dev/null; fi
cli=${RELUMINA_CLI_BIN:-$PWD/build/cli/relumina-cli}
work=$(mktemp -d "${TMPDIR:-/tmp}/relumina-tiles-XXXXXX")
trap 'rm -rf "$work"' EXIT
light=(--model sun --azimuth 315 --elevation 30 --relief-height 60 -q --no-sync)

# measure (one run: "seconds peak_kib"), median
. scripts/bench-lib.sh

big() {
  local side=32768
  scripts/make-tiles-heightmap.py $side "$work/big.r16" --tif "$work/big.tif"
  local halo
  halo=$("$cli" tiles "$work/big.r16" --tile 4096 "${light[@]}" 2>/dev/null | awk '{for (i = 6; i <= 9; ++i) if ($i > m) m = $i} END {print m}')
  local bound=$(( ((4096 + 2 * halo) * (4096 + 2 * halo) * 6 + (192 << 20)) / 1024 ))
  for input in big.r16 big.tif; do
    # A plain assignment: set -e sees a failed run (a process substitution would hide it).
    out=$(measure "$cli" light "$work/$input" "${light[@]}" --tile 4096 -o "$work/out.tif")
    read -r secs kib <<<"$out"
    echo "big: $input ${side}x${side} --tile 4096: $(printf %.2f "$secs") s, peak $(( kib / 1024 )) MiB (bound $(( bound / 1024 )) MiB, halo $halo)"
    if [ "$kib" -gt "$bound" ]; then echo "big: $input: peak above the bound" >&2; exit 1; fi
  done
  rm -f "$work"/big.*
}

goals() {
  scripts/make-tiles-heightmap.py 16384 "$work/m16k.r16"
  : >"$work/whole.txt"
  : >"$work/tiled.txt"
  for _ in $(seq "$runs"); do
    measure "$cli" light "$work/m16k.r16" "${light[@]}" -o "$work/whole.tif" >>"$work/whole.txt"
    measure "$cli" light "$work/m16k.r16" "${light[@]}" --tile 4096 -o "$work/tiled.tif" >>"$work/tiled.txt"
  done
  local ws wm ts tm
  ws=$(cut -d' ' -f1 "$work/whole.txt" | median); wm=$(cut -d' ' -f2 "$work/whole.txt" | median | awk '{printf "%d", $1}')
  ts=$(cut -d' ' -f1 "$work/tiled.txt" | median); tm=$(cut -d' ' -f2 "$work/tiled.txt" | median | awk '{printf "%d", $1}')
  echo "16384²: whole $(printf %.2f "$ws") s, $(( wm / 1024 )) MiB; --tile 4096 $(printf %.2f "$ts") s, $(( tm / 1024 )) MiB;" \
    "time ratio $(awk "BEGIN {printf \"%.2f\", $ts / $ws}") (goal <= 1.2), peak ratio $(awk "BEGIN {printf \"%.3f\", $tm / $wm}") (goal <= 0.125)"
  rm -f "$work"/m16k.r16 "$work"/*.tif
  scripts/make-tiles-heightmap.py 65536 "$work/m64k.r16"
  out=$(measure "$cli" light "$work/m64k.r16" "${light[@]}" --tile 4096 -o "$work/big.tif")
  read -r bs bk <<<"$out"
  echo "65536²: --tile 4096 $(printf %.2f "$bs") s, peak $(( bk / 1024 )) MiB (goal <= 2048); time per pixel" \
    "$(awk "BEGIN {printf \"%.2f\", ($bs / 16) / $ws}") x the 16384² whole run's (goal <= 1.3)"
}

case "$what" in
big) big ;;
goals) goals ;;
all) big; goals ;;
*) echo "usage: $0 [big|goals|all] [RUNS]" >&2; exit 2 ;;
esac
