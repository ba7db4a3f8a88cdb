#!/usr/bin/env bash
# Configures (once) and builds one build tree; quiet unless something fails.
# Usage: scripts/build.sh DIR [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
mkdir -p "$dir"
if [ ! -f "$dir/build.ninja" ]; then
  if ! cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2; exit 1
  fi
fi
if ! ninja -C "$dir" >"$dir/build.log" 2>&1; then
  grep -v '^\[' "$dir/build.log" | tail -n 80 >&2 || true
  echo "build failed in $dir (full log: $dir/build.log)" >&2
  exit 1
fi
