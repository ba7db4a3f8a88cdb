#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the release build (unit tests and
# the window's tests), then the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (one process per test suite), and last it builds the fuzz targets with clang (built, not run:
# scripts/fuzz.sh runs them), so that they keep compiling.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup-deps.sh test
jobs=$(nproc)
export BUILD_JOBS=$jobs

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DRELUMINA_TESTS=ON
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELUMINA_SANITIZE=ON -DRELUMINA_GUI=OFF \
  -DRELUMINA_TESTS=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 1200)

bash scripts/fuzz.sh --build-only
