#!/usr/bin/python3
"""Prints what Pillow decodes from a picture: its mode on the first line, then every sample as a
decimal number, one pixel per line, top row first (for checking the library's writers).

usage: pil_readback.py FILE
"""
import sys

from PIL import Image

im = Image.open(sys.argv[1])
im.load()
print(im.mode)
for p in im.getdata():
    print(" ".join(str(v) for v in (p if isinstance(p, tuple) else (p,))))
