#!/usr/bin/python3
"""Writes PNG files with ImageMagick or Pillow and the pixels the writer's own decoder reads back.

usage: png_interop.py OUTDIR CASE...
CASE is name:writer:colortype:depth:interlace:extra, writer "im" (ImageMagick's convert) or "pil"
(Pillow), extra a "+"-separated list of: trns (a tRNS chunk for Pillow's grey, RGB and palette
images), split (the image data cut over three IDAT chunks with an empty IDAT and a tIME chunk
among them), apng (an animated PNG of three frames), big (256 x 256 of noise, which Pillow writes
over several IDAT chunks).

For each case it writes OUTDIR/name.png and OUTDIR/name.rgba16: per pixel red, green, blue and
alpha as 16-bit little-endian values, as the decoder gives them with every sample scaled to 16 bits
(ImageMagick's "-depth 16 rgba:-"; Pillow's 8-bit values times 257). Prints "ok" when done.
"""
import random
import struct
import subprocess
import sys
import zlib

from PIL import Image

W, H = 37, 29


def levels(depth):
    return (1 << depth) - 1


def sample(x, y, channel, depth):
    """A value of `depth` bits that changes from pixel to pixel and channel to channel."""
    if depth == 16:
        return (x * 1771 + y * 2903 + x * y * 13 + channel * 12345) % 65536
    v = x * 3 + y * 5 + (x * y) % 7 + channel * 11
    return v % (levels(depth) + 1)


def alpha(x, y):
    return [0, 255, 128, 37, 255, 200][(x + 2 * y) % 6]


def palette_colors(count):
    """`count` distinct colours, some of them partly transparent."""
    out = []
    for i in range(count):
        out.append(((i * 37) % 256, (i * 91 + 17) % 256, (255 - i * 5) % 256, 255 if i % 3 else (i * 29) % 256))
    return out


# -- sources for ImageMagick: PAM files with exact samples --------------------------------------

def pam(width, height, tupltype, maxval, pixels):
    depth = len(pixels[0])
    head = (f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH {depth}\nMAXVAL {maxval}\n"
            f"TUPLTYPE {tupltype}\nENDHDR\n").encode()
    fmt = ">" + ("H" if maxval > 255 else "B") * depth
    return head + b"".join(struct.pack(fmt, *p) for p in pixels)


def im_source(colortype, depth):
    pix = []
    for y in range(H):
        for x in range(W):
            if colortype == 0:
                v = sample(x, y, 0, depth)
                pix.append((v * 65535 // levels(depth),))
            elif colortype == 3:
                # ImageMagick writes no tRNS for these (Pillow's files have one)
                pix.append(palette_colors(min(1 << depth, 200))[(x + y * W) % min(1 << depth, 200)][:3])
            else:
                d = 16 if depth == 16 else 8
                scale = 1 if d == 16 else 257
                rgb = [sample(x, y, c, d) * scale for c in range(3)]
                a = (sample(x, y, 3, 16) if d == 16 else alpha(x, y) * 257)
                if colortype == 2:
                    pix.append(tuple(rgb))
                elif colortype == 4:
                    pix.append((rgb[0], a))
                else:
                    pix.append(tuple(rgb) + (a,))
    if colortype == 3:
        return pam(W, H, "RGB", 255, pix)
    tupl = {0: "GRAYSCALE", 2: "RGB", 4: "GRAYSCALE_ALPHA", 6: "RGB_ALPHA"}[colortype]
    return pam(W, H, tupl, 65535, pix)


def write_im(path, colortype, depth, interlace):
    args = ["convert", "pam:-", "-define", f"png:color-type={colortype}", "-define", f"png:bit-depth={depth}"]
    if colortype == 3:
        # its background colour would take a palette entry and raise the depth
        args += ["-define", "png:exclude-chunk=bKGD"]
    if interlace:
        args += ["-interlace", "PNG"]
    subprocess.run(args + [f"png:{path}"], input=im_source(colortype, depth), check=True)


def oracle_im(path):
    return subprocess.run(["convert", path, "-depth", "16", "rgba:-"], check=True, capture_output=True).stdout


# -- Pillow ---------------------------------------------------------------------------------------

def pil_image(colortype, depth, extras):
    size = (256, 256) if "big" in extras else (W, H)
    w, h = size
    if colortype == 0 and depth == 1:
        im = Image.new("1", size)
        im.putdata([255 if sample(x, y, 0, 1) else 0 for y in range(h) for x in range(w)])
    elif colortype == 0 and depth == 16:
        im = Image.new("I;16", size)
        im.putdata([sample(x, y, 0, 16) for y in range(h) for x in range(w)])
    elif colortype == 0:
        im = Image.new("L", size)
        im.putdata([sample(x, y, 0, 8) for y in range(h) for x in range(w)])
    elif colortype == 3:
        count = min(1 << depth, 200)
        colors = palette_colors(count)
        im = Image.new("P", size)
        im.putpalette([c for col in colors for c in col[:3]])
        im.putdata([(x + y * w) % count for y in range(h) for x in range(w)])
        if "trns" in extras:
            im.info["transparency"] = bytes(col[3] for col in colors)
    elif colortype == 4:
        im = Image.new("LA", size)
        im.putdata([(sample(x, y, 0, 8), alpha(x, y)) for y in range(h) for x in range(w)])
    else:
        noise = random.Random(1) if "big" in extras else None
        def rgb(x, y):
            if noise:
                return (noise.randrange(256), noise.randrange(256), noise.randrange(256))
            return tuple(sample(x, y, c, 8) for c in range(3))
        mode = "RGB" if colortype == 2 else "RGBA"
        im = Image.new(mode, size)
        im.putdata([rgb(x, y) + ((alpha(x, y),) if mode == "RGBA" else ()) for y in range(h) for x in range(w)])
    if "trns" in extras and colortype == 0:
        im.info["transparency"] = sample(3, 2, 0, 8)
    if "trns" in extras and colortype == 2:
        im.info["transparency"] = tuple(sample(3, 2, c, 8) for c in range(3))
    return im


def write_pil(path, colortype, depth, extras):
    im = pil_image(colortype, depth, extras)
    params = {}
    if "transparency" in im.info:
        params["transparency"] = im.info["transparency"]
    if colortype == 3:
        params["bits"] = depth
    if "apng" in extras:
        others = [Image.new(im.mode, im.size, (200, 10, 10) if im.mode == "RGB" else 0) for _ in range(2)]
        im.save(path, "PNG", save_all=True, append_images=others, duration=100, default_image=False, **params)
    else:
        im.save(path, "PNG", **params)


def oracle_pil(path):
    im = Image.open(path)
    im.seek(0)  # an animation's default image
    im.load()
    out = bytearray()
    if im.mode in ("I", "I;16"):
        for v in im.getdata():
            out += struct.pack("<4H", v, v, v, 65535)
        return bytes(out)
    rgba = im.convert("RGBA") if im.mode == "P" else im.convert("RGBA") if im.mode in ("1", "L", "LA", "RGB") else im
    for p in rgba.getdata():
        out += struct.pack("<4H", *(c * 257 for c in p))
    return bytes(out)


# -- rewriting the chunks of a written file -------------------------------------------------------

def chunks(data):
    pos = 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def split_image_data(path):
    data = open(path, "rb").read()
    idat = b"".join(body for kind, body in chunks(data) if kind == b"IDAT")
    third = len(idat) // 3
    parts = [chunk(b"IDAT", idat[:third]), chunk(b"IDAT", b""),
             chunk(b"tIME", struct.pack(">HBBBBB", 2024, 1, 2, 3, 4, 5)),
             chunk(b"IDAT", idat[third:2 * third]), chunk(b"IDAT", idat[2 * third:])]
    out = data[:8]
    placed = False
    for kind, body in chunks(data):
        if kind == b"IDAT":
            if not placed:
                out += b"".join(parts)
                placed = True
        else:
            out += chunk(kind, body)
    open(path, "wb").write(out)


def main():
    outdir = sys.argv[1]
    for case in sys.argv[2:]:
        name, writer, colortype, depth, interlace, extra = case.split(":")
        colortype, depth, interlace = int(colortype), int(depth), int(interlace)
        extras = set(filter(None, extra.split("+")))
        path = f"{outdir}/{name}.png"
        if writer == "im":
            write_im(path, colortype, depth, interlace)
            expected = oracle_im(path)
        else:
            write_pil(path, colortype, depth, extras)
            expected = oracle_pil(path)
        if "split" in extras:
            split_image_data(path)
        open(f"{outdir}/{name}.rgba16", "wb").write(expected)
    print("ok")


if __name__ == "__main__":
    main()
