#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# scanimage --batch scans the feeder of a simulated printer, over the network
# (`net`) or over USB (`usb`): a batch of three sheets ends with "out of
# documents" after the third, an empty feeder ends the batch at once, a
# jam at the second sheet keeps the first page and reports the jam, and a
# blank second sheet is a page of its own, or with --skip-blank-pages left
# out. Each run leaves the device unlocked.
set -eu
BUILD_DIR=$1
TRANSPORT=$2
. "$(dirname "$0")/testbed.sh"
checks=$(dirname "$0")/scan_checks.py

# batch SIM_FLAGS...: one scanimage --batch run against a fresh printer,
# with the scanimage flags in $scan_flags; leaves $rc, the pages in
# $TB_DIR/batch and the commands in $commands.
scan_flags=
batch() {
    case $TRANSPORT in
    net) tb_net_start --busy 0 --warmup 0 "$@"; uri=$TB_NET_URI ;;
    usb) tb_usb_start --busy 0 --warmup 0 "$@"; uri=$TB_USB_URI ;;
    *) tb_fail "transport $TRANSPORT" ;;
    esac
    rm -rf "$TB_DIR/batch" && mkdir "$TB_DIR/batch"
    set +e
    tb_run scanimage -d "tamrik:$uri" --format=pnm --source 'Automatic Document Feeder' \
        --mode Gray --resolution 100 -x 150 -y 150 $scan_flags --batch="$TB_DIR/batch/page%d.pnm" \
        >"$TB_DIR/out" 2>&1
    rc=$?
    set -e
    cat "$TB_DIR/out"
    case $TRANSPORT in
    net) tb_net_stop; commands=$(/usr/bin/python3 "$checks" commands "$TB_NET_RECORD") ;;
    usb) tb_usb_stop; commands=$(/usr/bin/python3 "$checks" commands "$TB_USB_RECORD") ;;
    esac
    echo "exit status $rc, pages: $(ls "$TB_DIR/batch" | tr '\n' ' '), commands: $commands"
}

# pages N [BLANK]: the batch folder holds page1 .. pageN, each the chart at
# 100 dpi but page BLANK, which is not.
pages() {
    [ "$(ls "$TB_DIR/batch" | wc -l)" -eq "$1" ] || tb_fail "not $1 pages"
    n=1
    while [ "$n" -le "$1" ]; do
        if [ "$n" = "${2:-}" ]; then
            /usr/bin/python3 "$checks" chart "$TB_DIR/batch/page$n.pnm" 590 590 gray >/dev/null &&
                tb_fail "page $n is the chart, not the blank sheet"
        else
            /usr/bin/python3 "$checks" chart "$TB_DIR/batch/page$n.pnm" 590 590 gray || tb_fail "page $n"
        fi
        n=$((n + 1))
    done
}

echo "--- three sheets"
batch --sheets 3
[ "$rc" -eq 0 ] || tb_fail "exit status $rc"
grep -q 'Document feeder out of documents' "$TB_DIR/out" || tb_fail "no end of documents"
grep -q 'Batch terminated, 3 pages scanned' "$TB_DIR/out" || tb_fail "not three pages"
pages 3
# One lock for the job, the feeder asked before the first sheet and after
# the last, one unlock.
[ "$commands" = lfiiifu ] || tb_fail "commands $commands"

echo "--- an empty feeder"
batch --sheets 0
[ "$rc" -eq 7 ] || tb_fail "exit status $rc, not 7 (SANE_STATUS_NO_DOCS)"
grep -q 'Document feeder out of documents' "$TB_DIR/out" || tb_fail "no end of documents"
pages 0
[ "$commands" = lfu ] || tb_fail "commands $commands"

echo "--- a jam at the second sheet"
batch --sheets 3 --jam-at 2
[ "$rc" -eq 6 ] || tb_fail "exit status $rc, not 6 (SANE_STATUS_JAMMED)"
grep -q 'Document feeder jammed' "$TB_DIR/out" || tb_fail "no jam reported"
pages 1
# The job ends with the jam: no page is running, so no abort; the unlock.
[ "$commands" = lfiiu ] || tb_fail "commands $commands"

echo "--- a blank second sheet"
batch --sheets 3 --blank-sheets 2
[ "$rc" -eq 0 ] || tb_fail "exit status $rc"
grep -q 'Batch terminated, 3 pages scanned' "$TB_DIR/out" || tb_fail "not three pages"
pages 3 2
[ "$commands" = lfiiifu ] || tb_fail "commands $commands"

echo "--- a blank second sheet, left out"
tb_log_on
scan_flags=--skip-blank-pages=yes
batch --sheets 3 --blank-sheets 2
scan_flags=""
[ "$rc" -eq 0 ] || tb_fail "exit status $rc"
grep -q 'Document feeder out of documents' "$TB_DIR/out" || tb_fail "no end of documents"
grep -q 'Batch terminated, 2 pages scanned' "$TB_DIR/out" || tb_fail "not two pages"
pages 2
# The device was asked for every sheet.
[ "$commands" = lfiiifu ] || tb_fail "commands $commands"
tb_log | grep -q 'sheet 2 of the job left out: blank' || tb_fail "the trace names no sheet left out"
echo PASS
