#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The test beds and the demo work wherever a user puts the tree. A copy of
# the source tree goes under /tmp (which every private /tmp covers), into a
# folder of mode 0700 (which the user nobody may not enter), and is reached
# through a symbolic link. There it is configured and built (only what the
# tests below need), and one or two tests of each test bed run:
#   selftest_entry             private_tmp.sh, a /tmp of its own for a command
#   Client.RecognisedByProgramName     private_tmp.h, for a test program
#   SimOverUsb.FlatbedPageExchange     the umockdev USB test bed, its
#                              scratch folder in the build folder
#   Devices.ListsTheUsbPrinterThenTheNetworkPrinter
#                              the same in the SANE tests' namespaces
#   frontend_scanimage_options the front-end test bed: scanimage, a network
#                              printer and an emulated USB printer
#   frontend_gui_headless      the same with simple-scan, and xsane as nobody
#   frontend_gui_xsane         the desktop library: xsane as nobody scans
# and then the demo, which needs the tree in sight in the run's own /tmp.
#   clone_anywhere.sh SOURCE_DIR C_COMPILER CXX_COMPILER
# The copy holds the files git tracks (as they are in the working tree, and
# new ones git does not ignore); outside a git checkout, the whole tree but
# its build folders.
set -eu
src=$1 cc=$2 cxx=$3
fail() { echo "FAIL: $*"; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the test beds need root"
    exit 77
fi

base=$(mktemp -d /tmp/tamrik-clone.XXXXXX)
trap 'rm -rf "$base"' EXIT
chmod 700 "$base"
mkdir "$base/real"
ln -s real "$base/link"
tree=$base/link/tamrik
mkdir "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$tree" -xf -
else
    tar -C "$src" --exclude='./build*' -cf - . | tar -C "$tree" -xf -
fi
[ -f "$tree/scripts/test.sh" ] || fail "no copy of the tree in $tree"

log=$base/log
quiet() { "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }; }
started=$(date +%s)
cd "$tree"
quiet cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRIK_WERROR=ON \
    -DTAMRIK_BENCH=OFF -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
quiet cmake --build build -j "$(nproc)" --target sane-tamrik translations tamrik-selftest \
    tamrik-sim tamrik-sim-usb test_backend_init test_sim_usb test_sane_devices
built=$(date +%s)
echo "copied, configured and built in $((built - started)) s: $tree"

tests='selftest_entry|Client\.RecognisedByProgramName|SimOverUsb\.FlatbedPageExchange'
tests="$tests|Devices\.ListsTheUsbPrinterThenTheNetworkPrinter"
tests="$tests|frontend_scanimage_options|frontend_gui_headless|frontend_gui_xsane"
status=0
(cd build && ctest --output-on-failure -j 7 -R "^($tests)\$") >"$log" 2>&1 || status=$?
cat "$log"
[ "$status" -eq 0 ] || fail "ctest in the copy"
grep -q '100% tests passed, 0 tests failed out of 7$' "$log" || fail "not the seven tests"
! grep -q 'did not run' "$log" || fail "a test was skipped"

# The demo, from a folder of the copy.
mkdir "$tree/out"
cd "$tree/out"
status=0
sh ../scripts/demo.sh >"$log" 2>&1 || status=$?
cat "$log"
[ "$status" -eq 0 ] || fail "the demo"
grep -q 'tamrik:socket://10.77.50.1' "$log" || fail "the demo's listing lacks the printer"
[ -s tamrik-demo-a4.png ] || fail "no page from the demo"
echo "tests and demo in $(($(date +%s) - built)) s"
echo PASS
