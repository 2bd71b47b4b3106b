#!/usr/bin/env bash
# Builds the package and runs every test.
# Usage: scripts/test.sh [PRESET]   (default, ci, asan or tsan; see CMakePresets.json)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
