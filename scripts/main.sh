#!/usr/bin/env bash
# Builds the package and runs its main job: a scan of the bundled sample card on the virtual
# scanner, written to card.png in the current folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="$(pwd)/card.png"
cd "$here"

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

if [[ -x build/bin/pelliton ]]; then
  build/bin/pelliton scan --virtual -o "$out"
else
  echo "Built the package in $here/build (libraries in build/lib, programs in build/bin)."
  echo "The scan command is not built yet; see README.md, section 'What works today'."
fi
