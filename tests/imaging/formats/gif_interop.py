#!/usr/bin/python3
"""Writes GIF files with ImageMagick and Pillow into a folder, with what those tools decode.

Usage: gif_interop.py FOLDER

For every picture NAME the folder gets NAME.gif and these lines in cases.txt:
  file NAME SCREEN_W SCREEN_H FRAMES
  background R G B | background none     the global table's entry at the background index, read
                       from the file's bytes
  comment HEX          one per line the first frame's comments should hold, in order
  frame I LEFT TOP W H DELAY DISPOSAL    geometry, delay (1/100 s) and disposal code of frame I,
                       as ImageMagick's identify reports them; NAME.I.rgba holds the frame's own
                       pixels as ImageMagick decodes them (W x H, no composition)
  first                NAME.first.rgba holds the first frame as Pillow composes it (screen size)
Exits with 77 when ImageMagick or Pillow is missing.
"""
import os
import shutil
import subprocess
import sys

try:
    from PIL import Image
except ImportError:
    sys.exit(77)
if not shutil.which("convert") or not shutil.which("identify"):
    sys.exit(77)

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
lines = []
DISPOSAL = {"Undefined": 0, "None": 1, "Background": 2, "Previous": 3}


def im(*args):
    subprocess.run(["convert", *args], check=True, cwd=out)


def record(name, comments=()):
    path = os.path.join(out, name + ".gif")
    info = subprocess.run(["identify", "-format", "%W %H %X %Y %w %h %T %D\n", path],
                          check=True, capture_output=True, text=True).stdout.split("\n")
    frames = [l.split() for l in info if l.strip()]
    sw, sh = frames[0][0], frames[0][1]
    lines.append(f"file {name} {sw} {sh} {len(frames)}")
    head = open(path, "rb").read(13 + 768)
    flags, background = head[10], head[11]
    if flags & 0x80 and background < (2 << (flags & 7)):
        r, g, b = head[13 + 3 * background:16 + 3 * background]
        lines.append(f"background {r} {g} {b}")
    else:
        lines.append("background none")
    for c in comments:
        lines.append("comment " + c.encode("latin-1").hex())
    for i, f in enumerate(frames):
        left, top = int(f[2]), int(f[3])
        w, h, delay, disposal = f[4], f[5], f[6], DISPOSAL[f[7]]
        raw = subprocess.run(["convert", f"{path}[{i}]", "rgba:-"], check=True, capture_output=True).stdout
        open(os.path.join(out, f"{name}.{i}.rgba"), "wb").write(raw)
        lines.append(f"frame {i} {left} {top} {w} {h} {delay} {disposal}")
    first = Image.open(path).convert("RGBA")
    open(os.path.join(out, name + ".first.rgba"), "wb").write(first.tobytes())
    lines.append("first")


# ---- ImageMagick
im("-seed", "3", "-size", "40x30", "plasma:fractal", "-colors", "64", "gif87:im_87a.gif")
record("im_87a")
im("-seed", "5", "-size", "41x29", "plasma:fractal", "-colors", "32", "-interlace", "GIF", "im_interlaced.gif")
record("im_interlaced")
im("-seed", "7", "-size", "300x200", "plasma:fractal", "-colors", "256", "im_256.gif")
record("im_256")
long_comment = "c" * 300
im("-comment", long_comment, "-size", "16x12", "xc:white", "-fill", "red", "-draw", "rectangle 2,2 8,8",
   "-transparent", "white", "im_transparent.gif")
record("im_transparent", [long_comment[:255], long_comment[255:], ""])
im("-size", "20x15", "-dispose", "None", "-delay", "7", "xc:red",
   "-dispose", "Background", "-delay", "0", "(", "-size", "8x6", "xc:blue", "-set", "page", "20x15+4+3", ")",
   "-dispose", "Previous", "-delay", "25", "(", "-size", "5x5", "gradient:green-yellow", "-set", "page",
   "20x15+12+8", ")", "im_anim.gif")
record("im_anim")
# The first frame placed inside the screen, not at its corner.
im("-size", "9x7", "gradient:blue-white", "-set", "page", "25x18+6+5", "-interlace", "GIF", "im_offset_first.gif")
record("im_offset_first")

# ---- Pillow
a = Image.new("RGB", (30, 20), (255, 0, 0))
b = a.copy()
b.paste((0, 255, 0), (5, 5, 15, 12))
c = Image.new("RGB", (30, 20), (0, 0, 255))
c.paste((255, 255, 0), (2, 2, 10, 10))
a.save(os.path.join(out, "pil_87a.gif"), interlace=False)
record("pil_87a")
grad = Image.radial_gradient("L").resize((64, 48)).convert("RGB")
grad.save(os.path.join(out, "pil_interlaced.gif"))  # Pillow interlaces by default
record("pil_interlaced")
a.save(os.path.join(out, "pil_anim.gif"), save_all=True, append_images=[b, c], duration=[70, 0, 120],
       disposal=[0, 1, 2], loop=0, comment=b"hello comment")
record("pil_anim", ["hello comment", ""])
pa = a.convert("P")
pb = b.quantize(4)
pc = c.quantize(8)
pa.save(os.path.join(out, "pil_local_transparent.gif"), save_all=True, append_images=[pb, pc], duration=50,
        transparency=0, disposal=2)
record("pil_local_transparent")
noise = Image.effect_noise((97, 61), 64).convert("RGB").quantize(200)
noise.save(os.path.join(out, "pil_noise.gif"), interlace=False)
record("pil_noise")

open(os.path.join(out, "cases.txt"), "w").write("\n".join(lines) + "\n")
