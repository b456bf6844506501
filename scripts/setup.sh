#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# Installs the Debian packages that one of the two commands needs, when they
# are missing. Safe to run again. As root it runs apt-get itself; as another
# user it prints the command and stops.
#   sh scripts/setup.sh demo   the demo: the build tools, the libraries the
#                              backend builds on, scanimage (sane-utils) and
#                              ip for the demo's own network
#   sh scripts/setup.sh [test] the test command: all of that and every tool
#                              the tests, the benchmarks and the fuzz stage
#                              use (the last lines: the package build and its
#                              lintian, the manual pages and the hwdb
#                              compiler for the install tests; scanadf,
#                              simple-scan and xsane on a virtual X server for
#                              the front-end tests, with a window manager,
#                              xdotool, screenshots and the locale sources for
#                              the desktop tests)
set -eu

DEMO_PACKAGES="
  build-essential cmake ninja-build pkg-config
  libusb-1.0-0-dev libjpeg-dev libsane-dev gettext
  sane-utils iproute2
"
TEST_PACKAGES="$DEMO_PACKAGES
  g++ git binutils
  clang libclang-rt-14-dev clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg-turbo-progs
  python3 python3-sane valgrind time
  snmpd snmp nftables
  umockdev libumockdev-dev
  libvips-dev libvips-tools
  dpkg-dev lintian groff-base man-db udev
  sane simple-scan xsane xvfb xauth
  xdotool x11-apps x11-utils imagemagick openbox poppler-utils locales
"

case ${1:-test} in
demo) PACKAGES=$DEMO_PACKAGES ;;
test) PACKAGES=$TEST_PACKAGES ;;
*) echo "usage: sh scripts/setup.sh [demo|test]" >&2; exit 2 ;;
esac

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
