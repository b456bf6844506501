#!/bin/sh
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

ds_simple_scan_scan ctrl+1
ds_wait_events 'page-end 1 flag 0'
ds_wait_fe_log simple-scan 'sane_read .*SANE_STATUS_EOF'
ds_note "the page is in"
ds_shot scanned >/dev/null

page="$DS_WORK/page.png"
ds_simple_scan_save "$page"
ds_note "saved"
ds_shot saved >/dev/null
cp "$page" "$DS_OUT/page.png"
ds_check_chart "$page" 2551 3507 color
ds_events_in_order '^[0-9.]* lock$' 'page-start 1 ' 'page-end 1 flag 0' '^[0-9.]* unlock$'
[ "$(grep -c page-start "$DS_EVENTS")" = 1 ] || ds_fail "more than one page scanned"
echo PASS
