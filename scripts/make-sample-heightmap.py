#!/usr/bin/env python3
"""Writes samples/heightmap.bmp: a 512 x 512 fractal terrain (diamond-square), grey levels as
heights, as a 24-bit BMP. Deterministic: the same file every time. Standard library only."""
import random
import struct
import sys

SIZE = 512
ROUGHNESS = 0.55


def diamond_square(n, seed):
    rng = random.Random(seed)
    side = n + 1
    h = [[0.0] * side for _ in range(side)]
    for y in (0, n):
        for x in (0, n):
            h[y][x] = rng.uniform(-1, 1)
    step, scale = n, 1.0
    while step > 1:
        half = step // 2
        for y in range(half, side, step):
            for x in range(half, side, step):
                avg = (h[y - half][x - half] + h[y - half][x + half] +
                       h[y + half][x - half] + h[y + half][x + half]) / 4
                h[y][x] = avg + rng.uniform(-scale, scale)
        for y in range(0, side, half):
            for x in range((y + half) % step, side, step):
                total, count = 0.0, 0
                for dy, dx in ((-half, 0), (half, 0), (0, -half), (0, half)):
                    yy, xx = y + dy, x + dx
                    if 0 <= yy < side and 0 <= xx < side:
                        total += h[yy][xx]
                        count += 1
                h[y][x] = total / count + rng.uniform(-scale, scale)
        step, scale = half, scale * ROUGHNESS
    return h


def main(path):
    h = diamond_square(SIZE, 20261222)
    values = [v for row in h[:SIZE] for v in row[:SIZE]]
    lo, hi = min(values), max(values)
    row_bytes = SIZE * 3
    pixels = bytearray()
    for y in range(SIZE - 1, -1, -1):  # BMP rows are stored bottom-up
        for x in range(SIZE):
            v = int(round((h[y][x] - lo) / (hi - lo) * 255))
            pixels += bytes((v, v, v))
    header = struct.pack('<2sIHHI', b'BM', 54 + len(pixels), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    assert row_bytes % 4 == 0
    with open(path, 'wb') as f:
        f.write(header + info + pixels)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'samples/heightmap.bmp')
