#!/usr/bin/python3
"""Writes a large heightmap for the tiled-lighting runs, band by band (its memory stays a few bands
of rows whatever its size): SIDE x SIDE headerless 16-bit little-endian samples (a RAW heightmap,
.r16), a smooth relief over the whole map (no repeated block) with some roughness, deterministic.
With --tif, also a georeferenced Int16 GeoTIFF of the same heights (tiled, DEFLATE, BigTIFF), made
by gdal_translate from the RAW through a VRT that describes it.
Usage: make-tiles-heightmap.py SIDE OUT.r16 [--tif OUT.tif]. Needs numpy (and GDAL for --tif)."""
import os
import subprocess
import sys

import numpy as np


def band(side, y0, rows):
    y, x = np.mgrid[y0:y0 + rows, 0:side].astype(np.float32) / np.float32(4096)
    h = (np.sin(x * 9.1) * np.cos(y * 7.3) + 0.5 * np.sin(x * 23.0 + y * 17.0)
         + 0.25 * np.cos(x * 61.0 - y * 53.0))
    rng = np.random.default_rng(7 + y0)
    h += rng.standard_normal((rows, side), dtype=np.float32) * np.float32(0.04)
    # -1.75 - 0.2 .. 1.75 + 0.2 to 0 .. 65535
    return np.clip((h + 1.95) * (65535.0 / 3.9), 0, 65535).astype("<u2")


def main():
    side, out = int(sys.argv[1]), sys.argv[2]
    rows = max(1, (1 << 22) // side)
    with open(out, "wb") as f:
        for y0 in range(0, side, rows):
            f.write(band(side, y0, min(rows, side - y0)).tobytes())
    if "--tif" in sys.argv:
        tif = sys.argv[sys.argv.index("--tif") + 1]
        vrt = out + ".vrt"
        with open(vrt, "w") as f:
            f.write(f'<VRTDataset rasterXSize="{side}" rasterYSize="{side}">'
                    f'<VRTRasterBand dataType="UInt16" band="1" subClass="VRTRawRasterBand">'
                    f'<SourceFilename relativetoVRT="1">{os.path.basename(out)}</SourceFilename>'
                    f'<ImageOffset>0</ImageOffset><PixelOffset>2</PixelOffset>'
                    f'<LineOffset>{2 * side}</LineOffset><ByteOrder>LSB</ByteOrder>'
                    f'</VRTRasterBand></VRTDataset>')
        # heights 100 .. 2100 m on 30 m pixels, UTM 31N
        subprocess.run(["gdal_translate", "-q", "-ot", "Int16", "-scale", "0", "65535", "100", "2100",
                        "-a_srs", "EPSG:32631", "-a_ullr", "500000", str(4600000),
                        str(500000 + 30 * side), str(4600000 - 30 * side),
                        "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE", "-co", "BIGTIFF=YES",
                        "-co", "NUM_THREADS=ALL_CPUS", vrt, tif], check=True)
        os.remove(vrt)


if __name__ == "__main__":
    main()
