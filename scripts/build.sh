#!/usr/bin/env bash
# Configures and builds one build tree; quiet unless something fails.
# Usage: scripts/build.sh DIR [cmake options...] [-- ninja targets...]
#   The tree is configured again whenever an option asks for something its cache does not hold
#   (a -DNAME=VALUE whose NAME has another value there, or another -G, CC or CXX than last time);
#   options not given keep what the cache has. BUILD_JOBS sets ninja's -j (default: ninja's own).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
options=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  options+=("$1"); shift
done
mkdir -p "$dir"

# What the cache cannot tell: the compilers asked for in the environment and any option that is no -D.
others="CC=${CC:-} CXX=${CXX:-}"
for o in "${options[@]}"; do
  case "$o" in -D*) ;; *) others+=" $o" ;; esac
done
stamp=$dir/.relumina-build-options

needs_configure() {
  [ -f "$dir/build.ninja" ] && [ -f "$dir/CMakeCache.txt" ] || return 0
  [ "$(cat "$stamp" 2>/dev/null)" = "$others" ] || return 0
  local o name value
  for o in "${options[@]}"; do
    [[ "$o" =~ ^-D([^:=]+)(:[^=]*)?=(.*)$ ]] || continue
    name=${BASH_REMATCH[1]} value=${BASH_REMATCH[3]}
    awk -v n="$name" -v v="$value" 'index($0, n ":") == 1 || index($0, n "=") == 1 {
        sub(/^[^=]*=/, ""); if ($0 == v) found = 1 } END { exit !found }' "$dir/CMakeCache.txt" || return 0
  done
  return 1
}

if needs_configure; then
  if ! cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2; exit 1
  fi
  printf '%s' "$others" >"$stamp"
fi
jobs=()
if [ -n "${BUILD_JOBS:-}" ]; then jobs=(-j "$BUILD_JOBS"); fi
if ! ninja -C "$dir" "${jobs[@]}" "${targets[@]}" >"$dir/build.log" 2>&1; then
  grep -v '^\[' "$dir/build.log" | tail -n 80 >&2 || true
  echo "build failed in $dir (full log: $dir/build.log)" >&2
  exit 1
fi
