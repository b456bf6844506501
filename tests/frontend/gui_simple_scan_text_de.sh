#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# simple-scan in German (a private de_DE.UTF-8 locale, the backend's German
# catalogue) with Text as the saved preference for the kind of document, as
# a person who chose it before: ctrl+1 scans a page and the save dialog
# ("Speichern unter") writes it. simple-scan finds the English mode names it
# looks for and asks for Gray: the saved PNG is a gray page (no colour) with
# the simulator's chart at simple-scan's text resolution (150 dpi over the
# whole bed: 1275 x 1753), and the device was asked for gray. Screenshots
# and logs are kept in build/tests/desktop/gui_simple_scan_text_de.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
. "$(dirname "$0")/desktop.sh"
command -v simple-scan >/dev/null || { echo "SKIP: simple-scan is not installed"; exit 77; }

ds_net_start
ds_start
ds_language de_DE
ds_simple_scan_set document-type "'text'"
DS_MAIN_TITLE=Dokument-Scanner ds_simple_scan_start
ds_note "simple-scan lists the printer"
ds_shot listed >/dev/null

ds_simple_scan_page
ds_note "the page is in"
ds_shot scanned >/dev/null

page="$DS_WORK/text.png"
DS_SAVE_TITLE=Speichern ds_simple_scan_save "$page"
ds_note "saved"
ds_shot saved >/dev/null
cp "$page" "$DS_OUT/text.png"

# What simple-scan asked of the backend, and the backend of the device.
log="$DS_OUT/simple-scan.log"
grep -q 'sane_control_option (2, SANE_ACTION_SET_VALUE, mode="Gray") -> (SANE_STATUS_GOOD' "$log" ||
    ds_fail "simple-scan did not set the mode Gray"
! grep -q 'Unable to set .* mode' "$log" || ds_fail "simple-scan could not set a mode"
tb_net_stop
asked=$(/usr/bin/python3 "$(dirname "$0")/scan_checks.py" datatype "$TB_NET_RECORD")
[ "$asked" = gray ] || ds_fail "the device was asked for '$asked', not gray"
# A gray page with the chart, in the four gray levels simple-scan keeps of
# a text page.
ds_check_chart "$page" 1275 1753 gray 1 2
ds_one_page_job
echo PASS
