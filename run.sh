#!/usr/bin/env bash
# Installs what is missing, builds, and starts Relumina: the window with no argument or with a
# picture to open (`./run.sh map.png`), the command line (relumina-cli) with any other arguments. The
# build happens in the project folder; the program runs in the caller's folder, so relative file
# names mean what they mean where the command was typed. RELUMINA_BUILD_TREE=DIR runs the programs
# of that build tree as they are, without installing or building anything.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
tree=${RELUMINA_BUILD_TREE:-}
if [ -z "$tree" ]; then
  tree=$root/build
  (
    cd "$root"
    bash scripts/setup-deps.sh run
    # The window and the command line only; the tests (when ./test.sh has set them up) wait for it.
    bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -- relumina relumina-cli >&2
  )
fi
cli=$tree/cli/relumina-cli
# A first argument that is an existing file and not one of the command line's commands is a picture
# for the window; anything else goes to the command line.
if [ $# -gt 0 ] && { [ ! -f "$1" ] || "$cli" --list-commands | grep -qxF -- "$1"; }; then
  exec "$cli" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh : pas d'écran où ouvrir la fenêtre. Le travail par lots s'en passe, par exemple :" >&2
  echo "  $0 light $root/samples/heightmap.bmp -o lightmap.bmp" >&2
  exit 1
fi
exec "$tree/app/relumina" "$@"
