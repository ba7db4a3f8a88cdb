#!/usr/bin/env bash
# Installs what is missing, builds, and starts Relumina: the window with no argument, the command
# line (relumina-cli) with arguments. The build happens in the project folder; the program runs in
# the caller's folder, so relative file names mean what they mean where the command was typed.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
(
  cd "$root"
  bash scripts/setup-deps.sh run
  # The window and the command line only; the tests (when ./test.sh has set them up) wait for it.
  bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -- relumina relumina-cli >&2
)
if [ $# -gt 0 ]; then
  exec "$root/build/cli/relumina-cli" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display to open the window on. Batch work runs without one, for example:" >&2
  echo "  $0 light $root/samples/heightmap.bmp -o lightmap.bmp" >&2
  exit 1
fi
exec "$root/build/app/relumina"
