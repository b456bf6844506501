#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# scanimage -L lists the network printer that answers the broadcast and the
# USB printer, each with its maker, model and the type "Scanner"; a printer
# on another subnet, which the broadcast does not reach, is not listed. With
# a device line for it in tamrik.conf it follows the others, once, and
# scans; the lines the backend does not accept are reported in its debug log
# and change nothing else.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"

tb_net_start
tb_usb_start
tb_remote_start --busy 0 --warmup 0
tb_log_on
tb_run scanimage -L >"$TB_DIR/list" 2>&1 || { cat "$TB_DIR/list"; tb_fail "scanimage -L failed"; }
cat "$TB_DIR/list"

expect="device \`tamrik:$TB_USB_URI' is a Tamrik TM-4010f Scanner
device \`tamrik:$TB_NET_URI' is a Tamrik TM-4010f Scanner"
[ "$(sort "$TB_DIR/list")" = "$(echo "$expect" | sort)" ] || tb_fail "device list"
# USB discovery first, then the network, as the registry has them.
tb_log | grep -q "\[0\]productName:$TB_USB_URI" || tb_fail "USB device not first"
tb_log | grep -q "\[1\]productName:$TB_NET_URI" || tb_fail "network device not second"

# The remote printer, named in tamrik.conf among lines that are not
# accepted, a repeat, the printer the broadcast finds anyway, and an address
# where nobody answers.
cat >"$SANE_CONFIG_DIR/tamrik.conf" <<EOF
# printers that the broadcast does not reach
device $TB_REMOTE_URI
device socket://printer.example
device usb://F2D6:3004:TM4010F-USB-0001
device $TB_NET_URI
device socket://255.255.255.255
device $TB_REMOTE_URI
device socket://10.77.66.9
EOF
tb_log_on
tb_run scanimage -L >"$TB_DIR/list" 2>&1 || { cat "$TB_DIR/list"; tb_fail "scanimage -L with device lines failed"; }
cat "$TB_DIR/list"
[ "$(tail -n 1 "$TB_DIR/list")" = "device \`tamrik:$TB_REMOTE_URI' is a Tamrik TM-4010f Scanner" ] ||
    tb_fail "the configured printer is not listed last"
[ "$(head -n 2 "$TB_DIR/list" | sort)" = "$(echo "$expect" | sort)" ] || tb_fail "the discovered printers"
[ "$(wc -l <"$TB_DIR/list")" -eq 3 ] || tb_fail "a printer listed twice"
tb_log | grep -q "\[2\]productName:$TB_REMOTE_URI" || tb_fail "configured device not third"
conf="$SANE_CONFIG_DIR/tamrik.conf"
for report in \
    "$conf:3: device 'socket://printer.example' does not name a dotted IPv4 address; line skipped" \
    "$conf:4: device 'usb://F2D6:3004:TM4010F-USB-0001' is not socket://ADDRESS" \
    "$conf:6: device 'socket://255.255.255.255' is not the address of one host" \
    "$conf:7: device '$TB_REMOTE_URI' is named on line 2 already" \
    "configured device $TB_NET_ADDR is listed with the network printers" \
    "no answer from 10.77.66.9"; do
    tb_log | grep -qF "$report" || { tb_log | grep -F "$conf"; tb_fail "not in the log: $report"; }
done

# It scans through the router.
tb_run scanimage -d "tamrik:$TB_REMOTE_URI" --format=pnm --mode Gray --resolution 100 \
    -x 40 -y 30 -o "$TB_DIR/remote.pnm" 2>"$TB_DIR/err" || { cat "$TB_DIR/err"; tb_fail "remote scan"; }
/usr/bin/python3 "$(dirname "$0")/scan_checks.py" chart "$TB_DIR/remote.pnm" 157 118 gray 1 ||
    tb_fail "remote page"
echo PASS
