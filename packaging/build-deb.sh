#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# Builds the Debian package libsane-tamrik in a folder of its own (DIR,
# build-deb in the tree by default), configured for the system's folders and
# with the compiler and linker flags Debian builds its packages with
# (dpkg-buildflags, every hardening feature on), and prints its path.
#   sh packaging/build-deb.sh [DIR [CMAKE_ARGS...]]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$src/build-deb}
[ $# -eq 0 ] || shift
cd "$src"
# Log lines name files relative to the tree by the build's own prefix map,
# which dpkg's would override.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath"
flags() { dpkg-buildflags --get "$1"; }
# CMake reads no CPPFLAGS: the preprocessor's flags go with the compilers'.
cmake -S . -B "$dir" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc \
    -DTAMRIK_TESTS=OFF -DTAMRIK_BENCH=OFF \
    -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
    "$@"
cmake --build "$dir"
rm -f "$dir"/libsane-tamrik_*.deb
(cd "$dir" && cpack -G DEB)
ls "$dir"/libsane-tamrik_*.deb
