#!/usr/bin/env bash
# Runs one GoogleTest suite (the test binary and its arguments follow) for a grouped ctest entry:
# every case prints as it runs; the entry fails when a case fails, and counts as skipped (exit 77)
# when none failed but some case skipped, so a missing tool shows in ctest's summary.
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
[ "$rc" -ne 0 ] && exit "$rc"
grep -q '^\[  SKIPPED \]' "$log" && exit 77
exit 0
