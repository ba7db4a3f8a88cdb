#!/usr/bin/env bash
# Makes the README's recipe pictures docs/recipe-PRESET.png: the lightmap of the sample heightmap
# with each preset, reduced to 160 x 160 by area averaging (ImageMagick's box filter).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -- relumina-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for preset in lightmap hillshade soleil-et-ciel; do
  build/cli/relumina-cli light samples/heightmap.bmp --preset "$preset" -o "$work/$preset.png" -q
  convert "$work/$preset.png" -filter box -resize 160x160 -colorspace gray -depth 8 -strip "PNG8:docs/recipe-$preset.png"
done
