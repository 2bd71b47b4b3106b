#!/usr/bin/env bash
# Takes the picture of the scanner properties with the calibration page for the README: runs
# pelliton-properties on a virtual scanner under Xvfb (Debian package xvfb).
# Usage: tools/pelliton_properties/page-picture.sh [BUILD_DIR] [OUTPUT.png]
set -euo pipefail
build=${1:-build}
out=${2:-tools/pelliton_properties/calibrate-scanner-page.png}
scanner=$(mktemp -d)
trap 'rm -rf "$scanner"' EXIT
mkdir -p "$scanner/feeder"
LANG=C.UTF-8 ORVEL_SYSTEM_DIR="$scanner/etc" xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/bin/pelliton-properties" --virtual "$scanner" --snapshot "$out"
echo "Wrote $out"
