#!/usr/bin/env bash
# Installs what is missing, builds, and starts Relumina: the window with no argument, the command
# line (relumina-cli) with arguments.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release >&2
if [ $# -gt 0 ]; then
  exec build/cli/relumina-cli "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display to open the window on. Batch work runs without one, for example:" >&2
  echo "  ./run.sh light samples/heightmap.bmp -o lightmap.bmp" >&2
  exit 1
fi
exec build/app/relumina
