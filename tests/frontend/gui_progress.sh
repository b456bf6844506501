#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# A desktop front end shows a page while it arrives and stops at once: the
# simulated printer sends its page slowly (a 4 KiB block every 100 ms, about
# nine seconds for the page), and simple-scan (`simple-scan`) or xsane
# (`xsane`) scans it as a person does. A screenshot early in the page and one
# later differ (simple-scan draws the lines that came, xsane moves its
# progress bar) before the device has sent the page's end. Then Stop (Escape):
# the job must be over, the page aborted and the printer unlocked, within a
# second, and the page never completes. The screenshots and the measured
# time are kept in build/tests/desktop/gui_progress_FRONTEND.
set -eu
BUILD_DIR=$1
FRONTEND=$2
DS_OUT="$BUILD_DIR/tests/desktop/gui_progress_$FRONTEND"
. "$(dirname "$0")/testbed.sh"
. "$(dirname "$0")/desktop.sh"
command -v "$FRONTEND" >/dev/null || { echo "SKIP: $FRONTEND is not installed"; exit 77; }

ds_net_start --block-size 4096 --pace 100
ds_start
case $FRONTEND in
simple-scan)
    ds_simple_scan_start
    ds_simple_scan_scan ctrl+1
    ;;
xsane)
    ds_xsane_start "tamrik:$TB_NET_URI" "$DS_WORK/page-001.png"
    ds_xsane_scan
    ;;
*) ds_fail "front end $FRONTEND" ;;
esac

ds_wait_events 'block 1 5' 60
ds_shot early >/dev/null
early=$ds_last_shot
ds_wait_events 'block 1 30' 60
ds_shot later >/dev/null
later=$ds_last_shot
! grep -q 'page-end 1 ' "$DS_EVENTS" || ds_fail "the page ended before the second screenshot"
differ=$(compare -metric AE "$early" "$later" null: 2>&1 || true)
ds_note "the screen changed in ${differ%% *} pixels while the page arrived"
[ "${differ%% *}" != 0 ] || ds_fail "nothing changed on the screen while the page arrived"

ds_wait_events 'block 1 50' 60
before=$(date +%s.%N)
case $FRONTEND in
simple-scan) ds_simple_scan_stop ;;
xsane) ds_xsane_stop ;;
esac
ds_wait_events ' unlock' 10
after=$(date +%s.%N)
took=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }')
ds_note "Stop: the printer was unlocked $took s later"
ds_shot stopped >/dev/null
ds_events_in_order 'page-start 1 ' '^[0-9.]* abort$' 'page-end 1 flag 9' '^[0-9.]* unlock$'
! grep -q 'page-end 1 flag 0' "$DS_EVENTS" || ds_fail "the page was sent to its end"
awk -v t="$took" 'BEGIN { exit !(t < 1.0) }' || ds_fail "Stop took $took s"
echo PASS
