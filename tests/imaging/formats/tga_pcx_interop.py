#!/usr/bin/python3
"""Writes TGA and PCX files with ImageMagick, Pillow or netpbm and the pixels the writer's own
decoder reads back.

usage: tga_pcx_interop.py OUTDIR CASE...
CASE is name:writer:ext:kind[:option+option...]
  writer  im (ImageMagick's convert), pil (Pillow) or pbm (netpbm's ppmtopcx, PCX only)
  ext     tga or pcx
  kind    rgb, rgba, grey, greyalpha, palette16, palette, colors8, colors4, bw
  options rle, raw, topleft, topright (TGA orientations), depth5 (ImageMagick's 16-bit TGA),
          packed (ppmtopcx's packed pixels)

For each case it writes OUTDIR/name.EXT and OUTDIR/name.rgba: the width and the height as 32-bit
little-endian values, then per pixel red, green, blue and alpha bytes, top row first, as the
writer's decoder gives them (ImageMagick's "-auto-orient -depth 8 rgba:-", Pillow's convert("RGBA"), pcxtoppm
with alpha 255). Prints "ok" when done; exits with 77 when a tool is missing.
"""
import io
import shutil
import struct
import subprocess
import sys

try:
    from PIL import Image
except ImportError:
    sys.exit(77)

W, H = 23, 13


def alpha(x, y):
    return [0, 255, 128, 37, 255, 200, 1][(x + 2 * y) % 7]


def rgb(x, y):
    return ((x * 11 + y * 3) % 256, (y * 19 + x * 5 + 40) % 256, (x * y * 7 + 200) % 256)


def few_colors(count):
    return [((i * 67) % 256, (i * 113 + 30) % 256, (250 - i * 29) % 256) for i in range(count)]


def source(kind):
    """A Pillow image of the kind, with exact pixel values."""
    if kind in ("rgb", "rgba"):
        im = Image.new("RGBA", (W, H))
        im.putdata([rgb(x, y) + (alpha(x, y),) for y in range(H) for x in range(W)])
        return im if kind == "rgba" else im.convert("RGB")
    if kind in ("grey", "greyalpha"):
        im = Image.new("LA", (W, H))
        im.putdata([((x * 13 + y * 17) % 256, alpha(x, y)) for y in range(H) for x in range(W)])
        return im if kind == "greyalpha" else im.convert("L")
    if kind == "bw":
        im = Image.new("1", (W, H))
        im.putdata([255 if (x * 3 + y * 5 + x * y) % 7 < 3 else 0 for y in range(H) for x in range(W)])
        return im
    count = {"palette": 200, "palette16": 16, "colors8": 8, "colors4": 4}[kind]
    colors = few_colors(count)
    im = Image.new("P", (W, H))
    flat = []
    for c in colors:
        flat.extend(c)
    im.putpalette(flat + [0] * (768 - len(flat)))
    im.putdata([(x + y * 7 + (x * y) % 3) % count for y in range(H) for x in range(W)])
    return im


def run(cmd, data=None):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout


def write_im(path, ext, kind, options):
    src = source(kind)
    buf = io.BytesIO()
    src.save(buf, "PNG")
    args = ["convert", "png:-"]
    if kind in ("grey", "greyalpha"):
        args += ["-type", "GrayscaleAlpha" if kind == "greyalpha" else "Grayscale"]
    elif kind.startswith("palette") or kind.startswith("colors"):
        args += ["-type", "Palette"]
    elif kind == "rgba":
        args += ["-type", "TrueColorAlpha"]
    elif kind == "rgb":
        args += ["-type", "TrueColor"]
    if "rle" in options:
        args += ["-compress", "RLE"]
    if "raw" in options:
        args += ["-compress", "None"]
    if "topleft" in options:
        args += ["-orient", "TopLeft"]
    if "topright" in options:
        args += ["-orient", "TopRight"]
    if "depth5" in options:
        args += ["-depth", "5"]
    run(args + [ext + ":" + path], buf.getvalue())
    # ImageMagick keeps a TGA's orientation as an attribute; -auto-orient applies it to the pixels.
    decoded = run(["convert", ext + ":" + path, "-auto-orient", "-depth", "8", "rgba:-"])
    return decoded


def write_pil(path, ext, kind, options):
    src = source(kind)
    if ext == "tga":
        orientation = 1 if "topleft" in options else -1
        src.save(path, "TGA", rle="rle" in options, orientation=orientation)
    else:
        src.save(path, "PCX")
    with Image.open(path) as im:
        return im.convert("RGBA").tobytes()


def write_pbm(path, ext, kind, options):
    assert ext == "pcx"
    src = source(kind).convert("RGB")
    ppm = b"P6\n%d %d\n255\n" % (W, H) + src.tobytes()
    args = ["ppmtopcx"] + (["-packed"] if "packed" in options else [])
    with open(path, "wb") as f:
        f.write(run(args, ppm))
    out = run(["pcxtoppm", path])
    # P6 header of three numbers, then the samples
    fields, rest = [], out
    while len(fields) < 4:
        rest = rest.lstrip()
        token = rest.split(None, 1)[0]
        fields.append(token)
        rest = rest[len(token):]
    samples = rest[1:]
    return b"".join(samples[i:i + 3] + b"\xff" for i in range(0, len(samples), 3))


def main():
    outdir, cases = sys.argv[1], sys.argv[2:]
    for tool in ("convert", "ppmtopcx", "pcxtoppm"):
        if shutil.which(tool) is None:
            sys.exit(77)
    writers = {"im": write_im, "pil": write_pil, "pbm": write_pbm}
    for case in cases:
        parts = case.split(":")
        name, writer, ext, kind = parts[:4]
        options = parts[4].split("+") if len(parts) > 4 and parts[4] else []
        path = f"{outdir}/{name}.{ext}"
        pixels = writers[writer](path, ext, kind, options)
        if len(pixels) != W * H * 4:
            raise SystemExit(f"{case}: decoder gave {len(pixels)} bytes")
        with open(f"{outdir}/{name}.rgba", "wb") as f:
            f.write(struct.pack("<II", W, H) + pixels)
    print("ok")


if __name__ == "__main__":
    main()
