#!/usr/bin/env bash
# Builds the Debian package in build/: pelliton_<version>_amd64.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
(cd build && cpack -G DEB >/dev/null)
ls "$PWD"/build/pelliton_*_amd64.deb
