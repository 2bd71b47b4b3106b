#!/usr/bin/env bash
# Installs the package on this machine, checks that it works where the systems look for it, removes
# and purges it and checks that nothing of it is left and nothing else is gone. Run as root on a Debian 12 system that has not got the
# package installed:  packaging/install-check.sh build/pelliton_5.05_amd64.deb
set -euo pipefail

deb=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/..")
sane_dir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/sane
watched=(/usr/local /etc/udev/rules.d /etc/sane.d "$sane_dir" /var/lib/Orvel)

if [[ $(id -u) -ne 0 ]]; then echo "install-check: run as root" >&2; exit 2; fi
if dpkg-query -W -f='${Status}' pelliton 2>/dev/null | grep -q installed; then
  echo "install-check: the package is installed already; remove it first" >&2
  exit 2
fi

work=$(mktemp -d)
cleanup() {
  if dpkg-query -W pelliton >/dev/null 2>&1; then dpkg --purge pelliton >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

snapshot() { { find "${watched[@]}" -xdev 2>/dev/null || true; } | sort; }
snapshot > "$work/before"

echo "== dpkg -i $(basename "$deb")"
dpkg -i "$deb"

echo "== the calibration folder belongs to the group scanner, set-group-id, closed to others"
test "$(stat -c '%U:%G %a' /var/lib/Orvel)" = "root:scanner 2775"

# The programs run in folders of their own: nothing is written into the machine's folders.
mkdir -p "$work"/{common,system,config,tmp,out,scanner/feeder,scanner/ejected}
export ORVEL_COMMON_DIR=$work/common ORVEL_SYSTEM_DIR=$work/system XDG_CONFIG_HOME=$work/config \
  TMPDIR=$work/tmp HOME=$work ORVEL_IPC_NAMESPACE=install-check-$$

echo "== the installed tool scans the sample card on a virtual scanner"
/usr/local/bin/pelliton scan --virtual -o "$work/out/card.png"
test -s "$work/out/card.png"

echo "== the data source is where the Linux TWAIN manager looks"
test -f /usr/local/lib/twain/pelliton/CardSource.ds -a ! -L /usr/local/lib/twain/pelliton/CardSource.ds

echo "== SANE's dll meta-backend finds the backend, and the backend finds the device library"
grep -qx pelliton /etc/sane.d/dll.d/pelliton
cc -o "$work/sane_probe" -I"$source_dir/sane_backend/include" "$source_dir/packaging/sane_probe.c" -ldl
devices=$(ORV450_VIRTUAL_SCANNER=$work/scanner "$work/sane_probe" "$sane_dir/libsane-pelliton.so.1")
echo "$devices"
grep -q '^pelliton:virtual Pelliton 450$' <<<"$devices"
ldconfig -p | grep -q 'liborv450.so '

echo "== dpkg -r pelliton"
dpkg -r pelliton
# Removed, dpkg keeps the package's remove script until the package is purged.
echo "== dpkg --purge pelliton"
dpkg --purge pelliton
snapshot > "$work/after"
if ! diff -u "$work/before" "$work/after"; then
  echo "install-check: the machine differs from before the installation (above)" >&2
  exit 1
fi
if dpkg-query -W pelliton >/dev/null 2>&1 || ls /var/lib/dpkg/info/pelliton.* >/dev/null 2>&1; then
  echo "install-check: dpkg still knows the package after the purge" >&2
  exit 1
fi
if ldconfig -p | grep -q 'liborv450'; then
  echo "install-check: the loader cache still names the device library" >&2
  exit 1
fi
echo "install-check: installed, working and removed without a trace"
