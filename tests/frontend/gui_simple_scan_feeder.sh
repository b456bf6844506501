#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# simple-scan scans a flatbed page (ctrl+1) and then the simulated printer's
# three feeder sheets with All Pages From Feeder (ctrl+f), Page Size
# Automatic (its default), as a person does it, and saves the document as
# one PDF through its save dialog. The PDF has four pages, each the
# simulator's chart at 300 dpi over the whole bed (2551 x 3507: the feeder's
# sheet as wide as the bed); the simulator saw the flatbed page between a
# lock and an unlock, then the three sheets in one job. Screenshots and logs
# are kept in build/tests/desktop/gui_simple_scan_feeder.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
. "$(dirname "$0")/desktop.sh"
for tool in simple-scan pdfinfo pdfimages; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

ds_net_start --sheets 3
ds_start
ds_simple_scan_start
ds_note "simple-scan lists the printer"

ds_simple_scan_page
ds_note "the flatbed page is in"
ds_shot flatbed >/dev/null

ds_simple_scan_scan ctrl+f
ds_wait_events 'page-end 4 flag 0'
# The start after the last sheet ends the batch.
ds_wait_fe_log simple-scan 'sane_start (page=3, pass=0) -> SANE_STATUS_NO_DOCS'
ds_note "the three sheets are in"
ds_shot sheets >/dev/null

pdf="$DS_WORK/pages.pdf"
ds_simple_scan_save "$pdf"
# simple-scan writes the PDF page by page: done once its trailer is there.
ds_wait 60 "a complete PDF" sh -c "pdfinfo '$pdf' >/dev/null 2>&1"
ds_note "saved"
ds_shot saved >/dev/null
cp "$pdf" "$DS_OUT/pages.pdf"

pages=$(pdfinfo "$pdf" | sed -n 's/^Pages: *//p')
[ "$pages" = 4 ] || ds_fail "the PDF has $pages pages, not 4"
pdfimages -png "$pdf" "$DS_WORK/page"
n=0
for image in "$DS_WORK"/page-*.png; do
    n=$((n + 1))
    ds_check_chart "$image" 2551 3507 color
done
[ $n = 4 ] || ds_fail "the PDF holds $n images, not 4"

ds_events_in_order '^[0-9.]* lock$' 'page-start 1 ' 'page-end 1 flag 0' '^[0-9.]* unlock$' \
    '^[0-9.]* lock$' 'page-start 2 ' 'page-end 2 flag 0' 'page-start 3 ' 'page-end 3 flag 0' \
    'page-start 4 ' 'page-end 4 flag 0' '^[0-9.]* unlock$'
[ "$(grep -c page-start "$DS_EVENTS")" = 4 ] || ds_fail "not four pages scanned"
[ "$(grep -c ' lock$' "$DS_EVENTS")" = 2 ] || ds_fail "not two jobs"
echo PASS
