#!/usr/bin/env bash
# Takes docs/screenshot.png: the window under a virtual X display, after generating the lightmap of
# the sample heightmap with the default settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
mkdir -p docs
xvfb-run -a -s "-screen 0 1280x800x24" build/tests/app/gui/relumina_screenshot samples/heightmap.bmp docs/screenshot.png
