#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the release build (unit tests and
# the window's tests), then the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup-deps.sh
jobs=$(nproc)

mkdir -p build
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

mkdir -p build-asan
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELUMINA_SANITIZE=ON -DRELUMINA_GUI=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 1200)
