#!/bin/sh
# scanimage -L lists the network printer that answers the broadcast and the
# USB printer, each with its maker, model and the type "Scanner".
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"

tb_net_start
tb_usb_start
tb_log_on
tb_run scanimage -L >"$TB_DIR/list" 2>&1 || { cat "$TB_DIR/list"; tb_fail "scanimage -L failed"; }
cat "$TB_DIR/list"

expect="device \`tamrik:$TB_USB_URI' is a Tamrik TM-4010f Scanner
device \`tamrik:$TB_NET_URI' is a Tamrik TM-4010f Scanner"
[ "$(sort "$TB_DIR/list")" = "$(echo "$expect" | sort)" ] || tb_fail "device list"
# USB discovery first, then the network, as the registry has them.
tb_log | grep -q "\[0\]productName:$TB_USB_URI" || tb_fail "USB device not first"
tb_log | grep -q "\[1\]productName:$TB_NET_URI" || tb_fail "network device not second"
echo PASS
