#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# saned serves the backend on loopback (saned.conf allows 127.0.0.1 alone);
# scanimage scans through the net backend. saned reads into a ring buffer of
# its own and asks for what room is left there, usually less than a line: a
# 300 dpi colour line of the full width is 7653 bytes, handed out over several
# reads. The page must still be the test chart, whole and in order, for the
# network printer and the USB printer. saned puts the backend in
# non-blocking mode and waits on its select descriptor: a paced page (a
# block every 50 ms) comes through whole that way too.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
checks=$(dirname "$0")/scan_checks.py

tb_net_start --busy 0 --warmup 0
tb_usb_start --busy 0 --warmup 0

tb_saned_start -d 5
client=$TB_NET_CLIENT_CFG

for uri in "$TB_NET_URI" "$TB_USB_URI"; do
    echo "--- net:127.0.0.1:tamrik:$uri"
    out="$TB_DIR/page.pnm"
    SANE_CONFIG_DIR=$client scanimage -d "net:127.0.0.1:tamrik:$uri" --format=pnm --mode Color \
        --resolution 300 -x 216 -y 30 -o "$out" 2>"$TB_DIR/err" || {
        cat "$TB_DIR/err" "$TB_DIR/saned.log"
        tb_fail "scan through saned"
    }
    /usr/bin/python3 "$checks" chart "$out" 2551 354 color || tb_fail "page through saned"
    rm -f "$out"
done

echo "--- a paced page through saned"
tb_net_stop
tb_net_start --busy 0 --warmup 0 --block-size 8192 --pace 50
tb_log_on
out="$TB_DIR/paced.pnm"
SANE_CONFIG_DIR=$client scanimage -d "net:127.0.0.1:tamrik:$TB_NET_URI" --format=pnm \
    --mode Gray --resolution 300 -x 100 -y 60 -o "$out" 2>"$TB_DIR/err" || {
    cat "$TB_DIR/err" "$TB_DIR/saned.log"
    tb_fail "paced scan through saned"
}
/usr/bin/python3 "$checks" chart "$out" 1181 708 gray || tb_fail "paced page through saned"
grep -q 'Run into sane_set_io_mode, non_blocking=1' "$TB_LOG" || tb_fail "saned did not ask for non-blocking reads"
grep -q 'Run into sane_get_select_fd' "$TB_LOG" || tb_fail "saned did not ask for the select descriptor"
echo PASS
