#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# xsane, run as the user nobody, scans an area chosen in its Standard options
# window as a person does it with the keyboard: each field reached by Tab,
# its value typed (centimetres) and taken with Return. The area is 10 x 8 cm
# from 2 cm, 3 cm: the page width typed first (2: a field before the
# corners), then tl-x, tl-y, br-x and br-y. The Scan button (ctrl+Return)
# saves a PNG of the area at xsane's 75 dpi, the lowest offered (295 x 236,
# the simulator's chart over it), and the simulator was asked for that area
# at 300 dpi.
# Screenshots and logs are kept in build/tests/desktop/gui_xsane_area.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
. "$(dirname "$0")/desktop.sh"
command -v xsane >/dev/null || { echo "SKIP: xsane is not installed"; exit 77; }

ds_net_start
ds_start
ds_xsane_start "tamrik:$TB_NET_URI" "$DS_WORK/area-001.png"
ds_note "xsane has the printer open"
# The Standard options window lies over the main window: moved aside.
ds_window '^Standard options'
xdotool windowmove --sync "$DS_WIN" 700 650
ds_shot opened >/dev/null

ds_xsane_field 2 10.0 6  # page width
ds_xsane_field 4 2.0 8   # tl-x
ds_xsane_field 5 3.0 9   # tl-y
ds_xsane_field 6 12.0 10 # br-x
ds_xsane_field 7 11.0 11 # br-y
ds_note "the area is typed in"
ds_shot area >/dev/null

ds_xsane_scan
ds_wait_events 'page-end 1 flag 0'
ds_xsane_saved "$DS_WORK/area-001.png"
ds_note "saved"
ds_shot saved >/dev/null
cp "$DS_WORK/area-001.png" "$DS_OUT/area.png"
ds_check_chart "$DS_WORK/area-001.png" 295 236 color
ds_one_page_job
# At 300 dpi: 100 x 80 mm are 1181 x 944 pixels, 30 mm from the top 354.
# This model's flatbed has its reference corner at the right rear: the
# offset is counted from the bed's right edge, 215.9 - 20 - 100 mm.
tb_net_stop
asked=$(/usr/bin/python3 "$(dirname "$0")/scan_checks.py" scaninfo "$TB_NET_RECORD")
[ "$asked" = "300 300 1132 354 1181 944" ] || ds_fail "the device was asked: $asked"
echo PASS
