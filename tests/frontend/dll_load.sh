#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# python3-sane loads the backend through the dll meta-backend: the library
# resolves, sane_tamrik_init runs and switches the log on by its trigger
# file, and sane_tamrik_exit runs at the end.
set -eu
BUILD_LIBDIR=$1
. "$(dirname "$0")/common.sh"

fe_trigger_on
fe_isolated /usr/bin/python3 - <<'PY'
import sane
print("dll version:", sane.init())
try:
    sane.open("tamrik:usb://F1C4:2001:VK0000000001")
except Exception as e:          # opening devices comes with the device layers
    print("open:", e)
sane.exit()
PY

log=$(cat "$FE_TRIGGER")
echo "--- backend log ---"; echo "$log"; echo "---"
fail() { echo "FAIL: $*"; exit 1; }
echo "$log" | head -n 1 | grep -Eq '^INFO: File\[ sane_api/entry\.cpp \], at Line\[ [0-9]+ *\], Pid\[ [0-9]+ \] : Run into sane_init$' \
    || fail "first log line is not the init entry"
echo "$log" | grep -q 'Current process name: python3' || fail "client name not recognised"
echo "$log" | grep -q 'Run into Scanner_init' || fail "driver not initialised"
echo "$log" | grep -q 'Run into sane_exit' || fail "sane_tamrik_exit not called"
echo "PASS"
