#!/bin/sh
# Installs the Debian packages that the build, the tests, the benchmarks and
# the demo need (the last three lines: the package build, the manual pages and
# the hwdb compiler for the install tests; scanadf, simple-scan and xsane on
# a virtual X server for the front-end tests, with a window manager, xdotool,
# screenshots and the locale sources for the desktop tests), when they are
# missing. Safe to run again. As root it runs apt-get itself; as another user
# it prints the command and stops.
set -eu

PACKAGES="
  build-essential cmake ninja-build pkg-config g++ git binutils
  clang libclang-rt-14-dev clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev libjpeg-dev libjpeg-turbo-progs
  libsane-dev sane-utils python3 python3-sane valgrind time
  snmpd snmp iproute2 nftables
  umockdev libumockdev-dev
  gettext
  libvips-dev libvips-tools
  dpkg-dev groff-base man-db udev
  sane simple-scan xsane xvfb xauth
  xdotool x11-apps x11-utils imagemagick openbox poppler-utils locales
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "setup: all packages present"
    exit 0
fi

cmd="apt-get install -y --no-install-recommends$missing"
if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages; run as root:"
    echo "  apt-get update && $cmd"
    exit 1
fi

echo "setup: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
