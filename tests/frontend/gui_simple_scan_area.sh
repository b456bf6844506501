#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# simple-scan sets every option it knows before each scan, the area too; the
# device must be asked for the same area each time. With A4 as the saved
# page size it scans two flatbed pages (ctrl+1), then Page Size Automatic is
# chosen in its Preferences dialog as a person does it (F10, Preferences,
# the Page Size box by Tab, Home: its first entry), and it scans a flatbed
# page and the simulator's three feeder sheets (ctrl+f). The simulator's
# record shows what each page asked: the two A4 pages the same area (on
# this right-rear bed 69 pixels from the right edge at 300 dpi), then the
# whole bed for each of the four Automatic pages (2551 x 3507), as a fresh
# start with Automatic asks. Screenshots and logs are kept in
# build/tests/desktop/gui_simple_scan_area.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
. "$(dirname "$0")/desktop.sh"
command -v simple-scan >/dev/null || { echo "SKIP: simple-scan is not installed"; exit 77; }

log="$DS_OUT/simple-scan.log"
# ds_wait_reads N: simple-scan has read N pages to their end.
ds_wait_reads() {
    ds_wait 30 "$1 pages read" sh -c "[ \$(grep -c 'sane_read .*SANE_STATUS_EOF' '$log') -ge $1 ]"
}

ds_net_start --sheets 3
ds_start
# A4 in tenths of a millimetre.
ds_simple_scan_set paper-width 2100
ds_simple_scan_set paper-height 2970
ds_simple_scan_start
ds_note "simple-scan lists the printer"

for page in 1 2; do
    ds_simple_scan_scan ctrl+1
    ds_wait_events "page-end $page flag 0"
    ds_wait_reads $page
done
ds_note "two A4 pages are in"
ds_shot a4 >/dev/null

# menu_shown BASE: a new screenshot differs from BASE in more pixels than a
# focus ring makes: the main menu is open.
menu_shown() {
    ds_shot menu >/dev/null
    [ "$(compare -metric AE "$1" "$ds_last_shot" null: 2>&1 | cut -d' ' -f1)" -gt 20000 ]
}

# screen_settled: a new screenshot is the one before it.
screen_settled() {
    ! ds_shot_differs preferences
}

# open_preferences: simple-scan's Preferences dialog, from its main menu
# (F10, the fourth entry); the arrow keys wait until the menu shows.
open_preferences() {
    ds_focus
    ds_shot main >/dev/null
    base=$ds_last_shot
    ds_key F10
    ds_wait 10 "the main menu" menu_shown "$base"
    ds_key Down Down Down Return
    ds_window Preferences
}

# In the dialog the Page Size box is the fifth stop of Tab, after the row of
# Scan Sides and its three buttons; Home takes its first entry.
main=$DS_WIN
open_preferences
ds_focus
# The dialog takes keys once it is drawn: two screenshots alike.
ds_shot preferences >/dev/null
ds_wait 10 "the dialog drawn" screen_settled
ds_key Tab Tab Tab Tab Tab Home
ds_wait_shot_change automatic
ds_key Escape
DS_WIN=$main
ds_focus

ds_simple_scan_scan ctrl+1
ds_wait_events 'page-end 3 flag 0'
ds_wait_reads 3
ds_simple_scan_scan ctrl+f
ds_wait_events 'page-end 6 flag 0'
ds_wait_fe_log simple-scan 'sane_start (page=3, pass=0) -> SANE_STATUS_NO_DOCS'
ds_note "the Automatic pages are in"
ds_shot automatic-pages >/dev/null

[ "$(grep -c 'br-x=option.range.max' "$log")" = 2 ] ||
    ds_fail "simple-scan did not ask for Page Size Automatic twice"
tb_net_stop
asked=$(/usr/bin/python3 "$(dirname "$0")/scan_checks.py" scaninfo "$TB_NET_RECORD")
want="300 300 69 0 2480 3507
300 300 69 0 2480 3507
300 300 0 0 2551 3507
300 300 0 0 2551 3507
300 300 0 0 2551 3507
300 300 0 0 2551 3507"
[ "$asked" = "$want" ] || ds_fail "the device was asked:
$asked"
# Three flatbed jobs, then the feeder's.
[ "$(grep -c ' lock$' "$DS_EVENTS")" = 4 ] || ds_fail "not four jobs"
echo PASS
