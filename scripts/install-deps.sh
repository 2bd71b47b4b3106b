#!/usr/bin/env bash
# Installs the Debian packages the package needs to build and test, when they are missing, and
# makes the system group "scanner" when there is none.
# Usage: scripts/install-deps.sh [fuzz|format]   (fuzz adds clang for the libFuzzer targets,
#        format clang-format for the formatting check)
set -euo pipefail

packages=(
  build-essential cmake pkg-config git dpkg-dev file
  libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev libpng-dev libtiff-dev zlib1g-dev libzxing-dev
  # Only the straightening benchmark uses these two (bench/alignit).
  libleptonica-dev imagemagick
  qt6-base-dev  # the calibration page, the settings window (Widgets, D-Bus), the barcode clipboard
  xvfb  # pictures of the windows for the documentation (scripts/ui-pictures.sh)
  libjpeg62-turbo-dev poppler-utils
  # Tests only: the libusb backend on a mock USB bus (tests/device/libusb_umockdev_test.cpp).
  umockdev libumockdev-dev
)
if [[ "${1:-}" == fuzz ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
if [[ "${1:-}" == format ]]; then
  packages+=(clang-format)
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

# The scanner's users: the udev rule and the shared calibration folder belong to this group,
# and the install test checks that the folder does.
if ! getent group scanner >/dev/null; then
  echo "Creating the system group scanner" >&2
  "${sudo_cmd[@]}" groupadd --system scanner
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
