#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# SIGINT to scanimage while a slow page is on its way, over the network
# (`net`) or over USB (`usb`): scanimage's handler calls sane_cancel inside
# the signal handler, the read (or the start, when the page's first lines
# are not in yet) answers at once, the job's reader aborts the page and
# unlocks the device, and scanimage ends with "Operation was cancelled"
# (exit status 2).
# The next scan of the same device works.
set -eu
BUILD_DIR=$1
TRANSPORT=$2
. "$(dirname "$0")/testbed.sh"
checks=$(dirname "$0")/scan_checks.py

# The device falls silent for 3 s after the third block of its first page.
case $TRANSPORT in
net) tb_net_start --busy 0 --warmup 0 --block-size 4096 --fault silence@1.3=3; uri=$TB_NET_URI ;;
usb) tb_usb_start --busy 0 --warmup 0 --block-size 4096 --fault silence@1.3=3; uri=$TB_USB_URI ;;
*) tb_fail "transport $TRANSPORT" ;;
esac
tb_log_on

# A shell ignores SIGINT in what it starts in the background; scanimage gets
# it back, and its own pid is where this script can find it.
tb_run sh -c 'echo $$ >"$0"; exec env --default-signal=INT "$@"' "$TB_DIR/pid" \
    scanimage -d "tamrik:$uri" --format=pnm --mode Color --resolution 300 -x 100 -y 100 \
    -o "$TB_DIR/page.pnm" >"$TB_DIR/out" 2>&1 &
background=$!
i=0
until grep -q 'Run into Drv_start' "$TB_LOG" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 200 ] || tb_fail "the page never started"
    sleep 0.05
done
sleep 0.5
kill -INT "$(cat "$TB_DIR/pid")"
set +e
wait "$background"
rc=$?
set -e
cat "$TB_DIR/out"
[ "$rc" -eq 2 ] || tb_fail "exit status $rc, not 2 (SANE_STATUS_CANCELLED)"
grep -q 'received signal 2' "$TB_DIR/out" || tb_fail "the signal did not reach scanimage"
grep -Eq 'sane_(start|read): Operation was cancel' "$TB_DIR/out" || tb_fail "the scan was not cancelled"

echo "--- the next scan"
tb_run scanimage -d "tamrik:$uri" --format=pnm --mode Color --resolution 100 -x 60 -y 50 \
    -o "$TB_DIR/next.pnm" || tb_fail "next scan"
/usr/bin/python3 "$checks" chart "$TB_DIR/next.pnm" 236 196 color || tb_fail "next page"

case $TRANSPORT in
net) tb_net_stop; commands=$(/usr/bin/python3 "$checks" commands "$TB_NET_RECORD") ;;
usb) tb_usb_stop; commands=$(/usr/bin/python3 "$checks" commands "$TB_USB_RECORD") ;;
esac
echo "commands: $commands"
# The cancelled page: lock, scan information, abort, unlock; then the next.
[ "$commands" = liauliu ] || tb_fail "commands $commands"
echo PASS
