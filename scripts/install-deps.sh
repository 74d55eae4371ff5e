#!/bin/sh
# Installs the Debian 12 packages the project builds, tests and runs with.
# Idempotent: skips apt-get when every package is already there.
set -e
PACKAGES="
  build-essential cmake ninja-build ccache pkg-config
  libpoco-dev libssl-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-websockets curl bzip2 binutils lld clang libclang-rt-14-dev llvm
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg openssl
  iproute2 util-linux procps tshark python3-nmea2
  libudev-dev umockdev gir1.2-umockdev-1.0 python3-gi python3-cryptography
  mtp-tools libusb-1.0-0-dev libpng-dev python3-pil
  python3-numpy python3-scipy libfftw3-dev
  qemu-user libc6-dev-arm64-cross libgcc-12-dev-arm64-cross
  libexpat1-dev libxml2-utils gir1.2-gupnp-1.6

"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; the tests capture as root.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing
