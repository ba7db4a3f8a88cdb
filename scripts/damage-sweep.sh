#!/usr/bin/env bash
# The damaged-copies sweep on pictures of every format written by ImageMagick, netpbm and Pillow:
# each one cut at many points and with single bits flipped (the unit test DamagedCopies, with these
# pictures added and SCALE times its copies). Prints how many copies were loaded and how many of
# them gave other pixels than the intact file without a listed problem or a refusal (silent).
# Usage: scripts/damage-sweep.sh [BUILD_DIR] [SCALE]   (defaults: build, 4)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
scale=${2:-4}
tests=$root/$build/tests/unit_tests
[ -x "$tests" ] || { echo "no $tests: build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Two sources: a smooth relief and a noisy photograph-like picture, small so that each copy loads fast.
convert -size 61x45 gradient:red-blue -swirl 90 relief.ppm
convert -seed 7 -size 53x37 plasma:fractal photo.ppm
for src in relief photo; do
  # ImageMagick
  convert $src.ppm BMP3:$src-im24.bmp
  convert $src.ppm -alpha set -channel A -evaluate set 60% BMP:$src-im32.bmp
  convert $src.ppm -colors 200 -compress RLE BMP3:$src-im-rle8.bmp
  convert $src.ppm -colors 16 -compress RLE BMP3:$src-im-rle4.bmp
  convert $src.ppm -colors 16 BMP3:$src-im4.bmp
  convert $src.ppm -monochrome BMP3:$src-im1.bmp
  convert $src.ppm $src-im.tga
  convert $src.ppm -compress RLE $src-im-rle.tga
  convert $src.ppm -colors 64 $src-im8.pcx
  convert $src.ppm $src-im24.pcx
  convert $src.ppm -colors 32 $src-im.xpm
  convert $src.ppm $src-im.gif
  convert $src.ppm -interlace GIF $src-im-interlaced.gif
  convert $src.ppm -depth 16 $src-im16.png
  convert $src.ppm -colors 50 PNG8:$src-im-palette.png
  convert $src.ppm -interlace PNG $src-im-adam7.png
  convert $src.ppm -colorspace Gray -alpha set PNG:$src-im-grey-alpha.png
  convert $src.ppm -quality 85 $src-im.jpg
  convert $src.ppm -interlace JPEG $src-im-progressive.jpg
  convert $src.ppm -colorspace CMYK $src-im-cmyk.jpg
  convert $src.ppm -compress none $src-im-plain.ppm
  convert $src.ppm -depth 16 $src-im16.pgm
  convert $src.ppm -endian LSB $src-im.pfm
  convert $src.ppm PAM:$src-im.pam
  # netpbm
  ppmtopgm $src.ppm > $src-nb.pgm
  ppmtopgm $src.ppm | pgmtopbm > $src-nb.pbm
  pnmtoplainpnm $src.ppm > $src-nb-plain.ppm
  pamtopfm < $src.ppm > $src-nb.pfm
  ppmtobmp $src.ppm > $src-nb.bmp 2>/dev/null
  ppmtotga -rgb $src.ppm > $src-nb.tga 2>/dev/null
  ppmquant 16 $src.ppm 2>/dev/null | ppmtopcx > $src-nb.pcx 2>/dev/null
  ppmquant 200 $src.ppm 2>/dev/null | ppmtogif > $src-nb.gif 2>/dev/null
  pnmtopng $src.ppm > $src-nb.png
  cjpeg -progressive $src.ppm > $src-cj-progressive.jpg
done
# Pillow
/usr/bin/python3 - <<'PY'
from PIL import Image
for src in ("relief", "photo"):
    im = Image.open(src + ".ppm")
    im.save(src + "-pil.png")
    im.convert("P").save(src + "-pil.gif")
    frames = [im.convert("P"), im.rotate(90).convert("P")]
    frames[0].save(src + "-pil-anim.gif", save_all=True, append_images=frames[1:], duration=50)
    im.save(src + "-pil.jpg", quality=90)
    im.save(src + "-pil-optimised.jpg", optimize=True, progressive=True)
    im.save(src + "-pil.bmp")
    im.save(src + "-pil.tga")
    im.save(src + "-pil-rle.tga", compression="tga_rle")
    im.save(src + "-pil.pcx")
    im.convert("L").save(src + "-pil.pgm")
    im.convert("RGBA").save(src + "-pil-rgba.png")
PY
rm -f relief.ppm photo.ppm
echo "$(ls | wc -l) pictures in $work, scale $scale"
RELUMINA_DAMAGE_SWEEP_DIR=$work RELUMINA_DAMAGE_SWEEP_SCALE=$scale "$tests" \
  --gtest_filter='DamagedCopies.EveryCopyThatLoadsOtherPixelsSaysSo' --gtest_brief=1
