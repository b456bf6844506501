#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# xsane, run as the user nobody, opens the simulated network printer named
# on its command line and scans a page as a person does it: its Scan button
# by the keyboard (ctrl+Return in the main window), in save mode with the
# file name given on the command line. The saved PNG shows the simulator's
# chart at xsane's default, the lowest resolution offered (75 dpi), over the
# whole bed (637 x 876), and the simulator saw one page between a lock and an
# unlock. Screenshots and logs are kept in build/tests/desktop/gui_xsane.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
. "$(dirname "$0")/desktop.sh"
command -v xsane >/dev/null || { echo "SKIP: xsane is not installed"; exit 77; }

ds_net_start
ds_start
ds_xsane_start "tamrik:$TB_NET_URI" "$DS_WORK/page-001.png"
ds_note "xsane has the printer open"
ds_shot opened >/dev/null

ds_xsane_scan
ds_wait_events 'page-end 1 flag 0'
ds_xsane_saved "$DS_WORK/page-001.png"
ds_note "saved"
ds_shot saved >/dev/null
cp "$DS_WORK/page-001.png" "$DS_OUT/page.png"
ds_check_chart "$DS_WORK/page-001.png" 637 876 color
ds_one_page_job
echo PASS
