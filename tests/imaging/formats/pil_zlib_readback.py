"""Checks that a PNG file's IDAT chunks hold exactly one zlib stream, its Adler-32 right (Python's
zlib), then writes Pillow's 8-bit RGB decode of the picture to stdout. Exits 1 on a bad stream."""
import struct
import sys
import zlib

from PIL import Image

data = open(sys.argv[1], "rb").read()
pos, idat = 8, []
while pos < len(data):
    (length,) = struct.unpack(">I", data[pos:pos + 4])
    if data[pos + 4:pos + 8] == b"IDAT":
        idat.append(data[pos + 8:pos + 8 + length])
    pos += 12 + length
z = zlib.decompressobj()
try:
    z.decompress(b"".join(idat))
except zlib.error as e:
    print(e)
    sys.exit(1)
if not z.eof or z.unused_data:
    print("not one whole zlib stream")
    sys.exit(1)
Image.MAX_IMAGE_PIXELS = None
sys.stdout.buffer.write(Image.open(sys.argv[1]).convert("RGB").tobytes())
