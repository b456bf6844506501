#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The backend installed into a temporary prefix works for front ends without
# the build folder: `cmake --install` into a DESTDIR, then scanimage -L, with
# nothing of the build tree in its environment, finds the simulated network
# printer and the emulated USB printer, and loads the installed library and
# no file of the build tree; the installed tamrik-tool talks to both
# printers the same way. The shipped tamrik.conf reads without a report.
#   installed_frontends.sh BUILD_DIR BINDIR LIBDIR SYSCONFDIR
# (the folders as full paths of the configured prefix)
set -eu
BUILD_DIR=$1
bindir=$2 libdir=$3 sysconfdir=$4
. "$(dirname "$0")/../frontend/testbed.sh"

export TB_DIR
dest=$TB_DIR/root
DESTDIR=$dest cmake --install "$BUILD_DIR" >"$TB_DIR/install.log" 2>&1 ||
    { cat "$TB_DIR/install.log"; tb_fail "install"; }
backend_dir=$dest$libdir/sane
[ -f "$backend_dir/libsane-tamrik.so.1" ] || tb_fail "no backend in $backend_dir"
if readelf -d "$backend_dir/libsane-tamrik.so.1" | grep -E 'R(UN)?PATH'; then
    tb_fail "the installed backend has a library path of its own"
fi
cp "$dest$sysconfdir/sane.d/tamrik.conf" "$SANE_CONFIG_DIR/"

tb_net_start --busy 0 --warmup 0
tb_usb_start --busy 0 --warmup 0

# installed LIBRARY_PATH CMD ARGS: runs CMD as a user's shell would, from /,
# with the private config folder, LD_LIBRARY_PATH (none when it is empty)
# and the test bed's preloads and options alone, and traces what the loader
# loads.
installed() {
    tb_library_path=$1
    shift
    (cd / && tb_run sh -c 'exec env -i PATH=/usr/bin:/bin HOME=/ TMPDIR=/tmp \
        XDG_CACHE_HOME="$XDG_CACHE_HOME" SANE_CONFIG_DIR="$SANE_CONFIG_DIR" ${0:+LD_LIBRARY_PATH="$0"} \
        ${LD_PRELOAD:+LD_PRELOAD="$LD_PRELOAD"} ${UMOCKDEV_DIR:+UMOCKDEV_DIR="$UMOCKDEV_DIR"} \
        ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
        LD_DEBUG=files,libs LD_DEBUG_OUTPUT="$TB_DIR/loader" "$@"' "$tb_library_path" "$@")
}
# nothing_of_the_build WHAT: the loader's trace of the last run names no
# file of the build tree, and the backend it started is the installed one.
nothing_of_the_build() {
    if cat "$TB_DIR"/loader.* | grep -F "$BUILD_DIR"; then
        tb_fail "$1 loaded something of the build tree"
    fi
    loaded=$(cat "$TB_DIR"/loader.* | sed -n 's/.*calling init: \(.*libsane-tamrik\.so\.1\)$/\1/p' | sort -u)
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$backend_dir/libsane-tamrik.so.1")" ] ||
        tb_fail "$1 started the backend '$loaded'"
    rm -f "$TB_DIR"/loader.*
}

tb_log_on
installed "$backend_dir" scanimage -L >"$TB_DIR/list" 2>&1 || { cat "$TB_DIR/list"; tb_fail "scanimage -L"; }
cat "$TB_DIR/list"
expect="device \`tamrik:$TB_USB_URI' is a Tamrik TM-4010f Scanner
device \`tamrik:$TB_NET_URI' is a Tamrik TM-4010f Scanner"
[ "$(cat "$TB_DIR/list")" = "$expect" ] || tb_fail "device list"
nothing_of_the_build scanimage
if tb_log | grep -F "line skipped"; then tb_fail "the shipped tamrik.conf has lines the backend skips"; fi

# The installed tool, on its own run path.
tool=$dest$bindir/tamrik-tool
installed "" "$tool" status "tamrik:$TB_NET_URI" >"$TB_DIR/out" 2>&1 || { cat "$TB_DIR/out"; tb_fail "tamrik-tool status over the network"; }
grep -q 'feeder' "$TB_DIR/out" || { cat "$TB_DIR/out"; tb_fail "tamrik-tool status: no feeder state"; }
nothing_of_the_build "tamrik-tool status"
installed "" "$tool" device-id "$TB_NET_URI" >"$TB_DIR/out" 2>&1 || { cat "$TB_DIR/out"; tb_fail "tamrik-tool device-id"; }
[ "$(cat "$TB_DIR/out")" = "MFG:Tamrik;MDL:TM-4010f;CMD:PCL,PWG;" ] || { cat "$TB_DIR/out"; tb_fail "device ID"; }
nothing_of_the_build "tamrik-tool device-id"
installed "" "$tool" discover --no-net >"$TB_DIR/out" 2>&1 || { cat "$TB_DIR/out"; tb_fail "tamrik-tool discover --no-net"; }
[ "$(head -n 1 "$TB_DIR/out")" = "tamrik:$TB_USB_URI" ] || { cat "$TB_DIR/out"; tb_fail "discover"; }
nothing_of_the_build "tamrik-tool discover"
echo PASS
