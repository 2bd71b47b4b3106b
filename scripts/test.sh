#!/usr/bin/env bash
# Builds the package and runs every test.
# Usage: scripts/test.sh [PRESET]   (default, ci, asan, tsan or tsan-threads;
# see CMakePresets.json)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

scripts/install-deps.sh
if [[ "$preset" == tsan-threads ]]; then
  # Only the programs labelled "threads" (and what they load), built and run under
  # ThreadSanitizer: the whole suite under it would take most of an hour.
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$(nproc)" --target orv_threaded_tests
else
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
fi
ctest --preset "$preset"
