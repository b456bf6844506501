#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# scanimage and the USB bus as it is: a printer the user may not open is
# listed and its scan says "Access to resource has been denied"; a printer
# without a serial number is listed by its port and scans by that name, the
# ids of the name in either case; a printer that sends in short transfers
# scans whole. No network printer answers: the listing times are printed.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"

# A user's scanimage: without the right to pass over a node's mode.
as_user() {
    tb_run setpriv --bounding-set=-dac_override,-dac_read_search "$@"
}

# listing HOW: scanimage -L as HOW runs it (tb_run, as_user), timed.
listing() {
    t0=$(date +%s.%N)
    "$@" scanimage -L >"$TB_DIR/list" 2>&1 || { cat "$TB_DIR/list"; tb_fail "scanimage -L failed"; }
    t1=$(date +%s.%N)
    cat "$TB_DIR/list"
    echo "listing with USB printers only: $(awk "BEGIN { print $t1 - $t0 }") s"
}

# scan NAME HOW: a small gray page from NAME, as HOW runs scanimage.
scan() {
    name=$1
    shift
    "$@" scanimage -d "tamrik:$name" --format=pnm --mode Gray --resolution 100 -x 40 -y 30 \
        -o "$TB_DIR/page.pnm" 2>"$TB_DIR/err"
}

# Not the user's to open.
tb_usb_start --usb-denied
tb_log_on
listing as_user
grep -qx "device \`tamrik:$TB_USB_URI' is a Tamrik TM-4010f Scanner" "$TB_DIR/list" ||
    tb_fail "the printer the user may not open is not listed"
status=0
scan "$TB_USB_URI" as_user || status=$?
cat "$TB_DIR/err"
[ "$status" -ne 0 ] || tb_fail "a scan on a printer the user may not open"
grep -q "sane_start: Access to resource has been denied" "$TB_DIR/err" || tb_fail "not ACCESS_DENIED"
tb_log | grep -q "this user may not open the USB device F2D6:3004 at port 1-1.*group scanner" ||
    tb_fail "the log does not say what to do"
tb_usb_stop

# No serial number: named by the port.
tb_usb_start --serial ""
[ "$TB_USB_URI" = "usb://F2D6:3004:@1-1" ] || tb_fail "the simulator's name $TB_USB_URI"
listing tb_run
listing tb_run
grep -qx "device \`tamrik:usb://F2D6:3004:@1-1' is a Tamrik TM-4010f Scanner" "$TB_DIR/list" ||
    tb_fail "the printer without a serial is not listed by its port"
for name in usb://F2D6:3004:@1-1 usb://f2d6:3004:@1-1; do
    scan "$name" tb_run || { cat "$TB_DIR/err"; tb_fail "scan of $name"; }
    /usr/bin/python3 "$(dirname "$0")/scan_checks.py" chart "$TB_DIR/page.pnm" 157 118 gray 1 ||
        tb_fail "page of $name"
done
tb_usb_stop

# Records and blocks in 1000-byte transfers.
tb_usb_start --usb-piece 1000
scan "$TB_USB_URI" tb_run || { cat "$TB_DIR/err"; tb_fail "scan in short transfers"; }
/usr/bin/python3 "$(dirname "$0")/scan_checks.py" chart "$TB_DIR/page.pnm" 157 118 gray 1 ||
    tb_fail "page in short transfers"
echo PASS
