#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# A printer whose model name (the MDL of its device ID) carries a newline,
# a carriage return and terminal escapes cannot forge a line of scanimage
# -L: the backend lists it on one line, those characters shown as '?', and
# its debug log holds none of them either.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"

forged=$(printf 'MFG:Tamrik;MDL:TM\n\033[2K\rdevice `tamrik:socket://10.77.60.99'"'"' is a Tamrik TM-4010f Scanner;')
tb_net_start --device-id "$forged"
tb_log_on
tb_run scanimage -L >"$TB_DIR/list" 2>&1 || { cat "$TB_DIR/list"; tb_fail "scanimage -L failed"; }
cat -A "$TB_DIR/list"
[ "$(wc -l <"$TB_DIR/list")" -eq 1 ] || tb_fail "a forged line in the listing"
[ "$(cat "$TB_DIR/list")" = "device \`tamrik:$TB_NET_URI' is a Tamrik TM??[2K?device \`tamrik:socket:/ Scanner" ] ||
    tb_fail "the listed model"
if tb_log | grep -q "$(printf '\033')"; then tb_fail "an escape in the debug log"; fi
echo PASS
