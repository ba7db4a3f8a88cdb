#!/usr/bin/python3
"""Writes one heightmap in the formats the benchmarks compare: SIZE x SIZE, smooth relief with some
roughness, deterministic. PREFIX.bmp (24-bit, the red level is the height), PREFIX.tif (GTiff, one
byte band, the same heights) and PREFIX.png (8-bit grey, when asked with --png).
Usage: make-bench-heightmap.py SIZE PREFIX [--png] [--seed N] (another seed, another relief).
Needs numpy and GDAL's Python bindings."""
import struct
import sys

import numpy as np
from osgeo import gdal


def heights(size, seed):
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / np.float32(size)
    phase = np.float32(seed * 0.7)
    h = (np.sin(x * 9.1 + phase) * np.cos(y * 7.3) + 0.5 * np.sin(x * 23.0 + y * 17.0 - phase)
         + 0.25 * np.cos(x * 61.0 - y * 53.0))
    rng = np.random.default_rng(7 + seed)
    h += rng.standard_normal((size, size), dtype=np.float32) * np.float32(0.04)
    h -= h.min()
    return (h * (255.0 / h.max())).astype(np.uint8)


def write_bmp(path, h):
    rows, cols = h.shape
    row_bytes = (cols * 3 + 3) // 4 * 4
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + row_bytes * rows, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, cols, rows, 1, 24, 0, row_bytes * rows, 2835, 2835, 0, 0))
        pixels = np.zeros((rows, row_bytes), dtype=np.uint8)
        pixels[:, 2:cols * 3:3] = h  # red is the height; blue and green stay 0
        f.write(pixels[::-1].tobytes())  # bottom-up


def main():
    size, prefix = int(sys.argv[1]), sys.argv[2]
    seed = int(sys.argv[sys.argv.index("--seed") + 1]) if "--seed" in sys.argv else 0
    h = heights(size, seed)
    write_bmp(prefix + ".bmp", h)
    tif = gdal.GetDriverByName("GTiff").Create(prefix + ".tif", size, size, 1, gdal.GDT_Byte)
    tif.GetRasterBand(1).WriteArray(h)
    tif = None
    if "--png" in sys.argv[3:]:
        mem = gdal.GetDriverByName("MEM").Create("", size, size, 1, gdal.GDT_Byte)
        mem.GetRasterBand(1).WriteArray(h)
        gdal.GetDriverByName("PNG").CreateCopy(prefix + ".png", mem)


if __name__ == "__main__":
    main()
