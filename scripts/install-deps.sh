#!/bin/sh
# Installs the Debian packages the build and the tests need, and nothing when all are present.
set -e
PACKAGES="cmake make g++ pkg-config googletest libgtest-dev zlib1g-dev libboost-dev python3 qemu-utils libfox-1.6-dev libtinyxml2-dev xvfb xauth x11-apps imagemagick fdisk gdisk sleuthkit dosfstools mtools e2fsprogs python3-vmdkstream libvmdk-utils libvhdi-utils python3-libvhdi"
PACKAGES="$PACKAGES python3-libvmdk ntfs-3g exfatprogs lvm2 xfsprogs btrfs-progs xorriso libssl-dev libxml2-utils bochs bximage"
PACKAGES="$PACKAGES clang libclang-rt-14-dev"
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
# Another install (an upgrade running at boot, a second shell) holds the package manager's locks
# for a while: wait for them instead of failing at once. apt-get waits for the dpkg lock itself;
# a call refused for another of its locks (the package lists' one) is tried again, for up to 15
# minutes.
apt_get() {
  log=$(mktemp) || return 1
  tries=0
  while :; do
    $SUDO apt-get -o DPkg::Lock::Timeout=900 "$@" 2>"$log"
    rc=$?
    cat "$log" >&2
    if [ $rc -eq 0 ] || ! grep -q "Could not get lock" "$log" || [ $tries -ge 180 ]; then
      rm -f "$log"
      return $rc
    fi
    tries=$((tries + 1))
    echo "Waiting for another package install to end..." >&2
    sleep 5
  done
}
if ! apt_get install -y --no-install-recommends $missing; then
  apt_get update
  apt_get install -y --no-install-recommends $missing
fi
