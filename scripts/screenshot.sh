#!/usr/bin/env bash
# Takes docs/screenshot.png and docs/screenshot-sun.png: the window under a virtual X display, after
# generating the lightmap of the sample heightmap with the default settings, then with the sun at 315°.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
mkdir -p docs
shot=build/tests/app/gui/relumina_screenshot
xvfb-run -a -s "-screen 0 1280x900x24" "$shot" samples/heightmap.bmp docs/screenshot.png
xvfb-run -a -s "-screen 0 1280x900x24" "$shot" samples/heightmap.bmp docs/screenshot-sun.png --sun 315
