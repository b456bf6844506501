#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# simple-scan scans a flatbed page from the simulated network printer as a
# person does it: ctrl+1 in its main window, then ctrl+s and a file name
# typed into the save dialog. The saved PNG shows the simulator's chart at
# simple-scan's photo resolution (300 dpi, the whole bed: 2551 x 3507), and
# the simulator saw one page between a lock and an unlock. Screenshots and
# logs are kept in build/tests/desktop/gui_simple_scan.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
. "$(dirname "$0")/desktop.sh"
command -v simple-scan >/dev/null || { echo "SKIP: simple-scan is not installed"; exit 77; }

ds_net_start
ds_start
ds_simple_scan_start
ds_note "simple-scan lists the printer"
ds_shot listed >/dev/null

ds_simple_scan_page
ds_note "the page is in"
ds_shot scanned >/dev/null

page="$DS_WORK/page.png"
ds_simple_scan_save "$page"
ds_note "saved"
ds_shot saved >/dev/null
cp "$page" "$DS_OUT/page.png"
ds_check_chart "$page" 2551 3507 color
ds_one_page_job
echo PASS
