#!/usr/bin/env bash
# Makes the small pictures the README's examples name, from samples/heightmap.bmp, with ImageMagick:
# two 48 x 48 heightmaps in samples/maps/ (8-bit grey PNG), a TGA, a GIF and a 16-bit RAW heightmap
# (little-endian, 48 x 48, the heights stretched to 0..65535) in samples/raw/; and with GDAL a
# digital elevation model of 48 x 48 pixels of 10 m (UTM 31N, heights 200..1400 m as Int16): dem.tif
# (GeoTIFF) and dem.asc (ASCII grid).
set -euo pipefail
cd "$(dirname "$0")/../samples"
mkdir -p maps raw
convert heightmap.bmp -crop 48x48+0+0 +repage -colorspace gray -strip maps/hills-1.png
convert heightmap.bmp -crop 48x48+200+300 +repage -colorspace gray -strip maps/hills-2.png
convert heightmap.bmp -crop 48x48+100+100 +repage -strip -compress RLE picture.tga
convert heightmap.bmp -crop 48x48+300+50 +repage -strip picture.gif
convert heightmap.bmp -crop 48x48+400+400 +repage -colorspace gray -auto-level -depth 16 -endian LSB gray:raw/map.r16
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert heightmap.bmp -crop 48x48+150+150 +repage -colorspace gray -depth 8 "$work/dem.pgm"
gdal_translate -q -of GTiff -ot Int16 -scale 0 255 200 1400 -a_srs EPSG:32631 \
  -a_ullr 500000 4800480 500480 4800000 -a_nodata -9999 -co COMPRESS=DEFLATE "$work/dem.pgm" dem.tif
gdal_translate -q -of AAIGrid -ot Int16 -scale 0 255 200 1400 -a_ullr 500000 4800480 500480 4800000 \
  "$work/dem.pgm" "$work/dem.asc"
cp "$work/dem.asc" dem.asc
