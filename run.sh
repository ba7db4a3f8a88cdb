#!/usr/bin/env bash
# Installs what is missing, builds, and starts Relumina: the window with no argument, the command
# line (relumina-cli) with arguments.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup-deps.sh
mkdir -p build
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release >&2
if [ $# -gt 0 ]; then
  if [ -x build/cli/relumina-cli ]; then exec build/cli/relumina-cli "$@"; fi
  echo "run.sh: the command line is not built yet; so far the library and its tests are." >&2
  exit 1
fi
if [ -x build/app/relumina ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display to open the window on. Batch work runs without one, for example:" >&2
    echo "  ./run.sh light samples/heightmap.bmp -o lightmap.bmp" >&2
    exit 1
  fi
  exec build/app/relumina
fi
echo "run.sh: the window is not built yet; so far the library, the lightmap core and their tests are (./test.sh)." >&2
exit 1
