#!/usr/bin/env bash
# Makes the small pictures the README's examples name, from samples/heightmap.bmp, with ImageMagick:
# two 48 x 48 heightmaps in samples/maps/ (8-bit grey PNG), a TGA, a GIF and a 16-bit RAW heightmap
# (little-endian, 48 x 48, the heights stretched to 0..65535) in samples/raw/.
set -euo pipefail
cd "$(dirname "$0")/../samples"
mkdir -p maps raw
convert heightmap.bmp -crop 48x48+0+0 +repage -colorspace gray -strip maps/hills-1.png
convert heightmap.bmp -crop 48x48+200+300 +repage -colorspace gray -strip maps/hills-2.png
convert heightmap.bmp -crop 48x48+100+100 +repage -strip -compress RLE picture.tga
convert heightmap.bmp -crop 48x48+300+50 +repage -strip picture.gif
convert heightmap.bmp -crop 48x48+400+400 +repage -colorspace gray -auto-level -depth 16 -endian LSB gray:raw/map.r16
