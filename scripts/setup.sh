#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent; nothing comes from anywhere but Debian's archive.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev libjson-c-dev libfreetype-dev libfontconfig-dev
  qtbase5-dev libopencv-dev
  python3 python3-websockets python3-crcmod python3-cryptography
  chromium xvfb xauth x11-utils fonts-wqy-microhei dbus python3-dbus python3-gi iproute2 util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
