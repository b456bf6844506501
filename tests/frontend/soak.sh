#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# Soak: one process scans a 200-sheet feeder batch and then 100 flatbed
# pages from a simulated printer, over the network (`net`) or over USB
# (`usb`), through the SANE entry points as a front end calls them
# (tests/frontend/soak.cpp). Its memory stays flat and it has no descriptor
# left open after sane_exit; the device received one job for the batch and
# one per flatbed page, each locked and unlocked.
#   soak.sh BUILD_DIR TRANSPORT [SHEETS FLATBED_SCANS]
set -eu
BUILD_DIR=$1
TRANSPORT=$2
SHEETS=${3:-200}
FLATBED=${4:-100}
. "$(dirname "$0")/testbed.sh"
checks=$(dirname "$0")/scan_checks.py

case $TRANSPORT in
net) tb_net_start --busy 0 --warmup 0 --sheets "$SHEETS"; uri=$TB_NET_URI; record=$TB_NET_RECORD ;;
usb) tb_usb_start --busy 0 --warmup 0 --sheets "$SHEETS"; uri=$TB_USB_URI; record=$TB_USB_RECORD ;;
*) tb_fail "transport $TRANSPORT" ;;
esac
# The debug log stays off: its stream is meant to outlive sane_exit.
[ ! -e "$TB_LOG" ] || tb_fail "a debug-log trigger in the private /tmp"

if [ -n "$tb_asan" ]; then
    # LeakSanitizer reports what the backend leaves allocated at exit.
    export ASAN_OPTIONS="detect_leaks=1:exitcode=3"
fi
tb_run "$BUILD_DIR/tests/tamrik-soak" "$BUILD_DIR/libsane-tamrik.so.1" "tamrik:$uri" \
    "$SHEETS" "$FLATBED" || tb_fail "soak over $TRANSPORT"

case $TRANSPORT in
net) tb_net_stop ;;
usb) tb_usb_stop ;;
esac
commands=$(/usr/bin/python3 "$checks" commands "$record")
count() { printf '%s' "$commands" | tr -cd "$1" | wc -c; }
jobs=$((FLATBED + 1))
echo "device: $(count l) locks, $(count i) scan descriptions, $(count u) unlocks"
[ "$(count l)" -eq "$jobs" ] || tb_fail "$(count l) locks, not $jobs"
[ "$(count u)" -eq "$jobs" ] || tb_fail "$(count u) unlocks, not $jobs"
[ "$(count i)" -eq $((SHEETS + FLATBED)) ] || tb_fail "$(count i) scan descriptions"
[ "$(count a)" -eq 0 ] || tb_fail "an abort"
case $commands in
*u) ;;
*) tb_fail "the device is not unlocked at the end" ;;
esac
echo PASS
