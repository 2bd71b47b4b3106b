#!/usr/bin/env bash
# Takes the pictures of the data source's windows for the documentation (docs/pictures/) under a
# virtual X display (Xvfb), so it runs on a machine without a desktop.
# Usage: scripts/ui-pictures.sh [FOLDER]   (default docs/pictures)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-$root/docs/pictures}
"$root/scripts/install-deps.sh"
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target cardsource-pictures orv450
# The platform is X: the pictures show what a user sees on a desktop.
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$root/build/bin/cardsource-pictures" "$folder"
