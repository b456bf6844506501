#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# scanimage opens a device by its name without listing devices first, over
# the network and over USB, and shows the option table: -A all of it (the
# corners as scanimage's -l -t -x -y), --help what can be set, which is every
# option but the number of options.
# A name that no device answers to fails after the query's time-out with
# "Error during device I/O", a name that is none of the backend's at once
# with "Invalid argument".
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"

tb_net_start
tb_usb_start

# The table as scanimage prints it. scanimage itself sets br-x and br-y
# to the values they have, which changes nothing: the paper size stays the
# whole area, "Full Size". Blank sheets are left out on the feeder alone:
# from the flatbed that option is inactive.
cat >"$TB_DIR/expected" <<'TXT'
    --source Flatbed|Automatic Document Feeder [Flatbed]
        Selects the scan source (such as a document-feeder).
    --mode Color|Gray|Black & White [Color]
        Selects the scan mode (e.g., lineart, monochrome, or color).
    --resolution 75|100|150|200|300|400|600|1200dpi [300]
        Sets the resolution of the scanned image.
    --preview[=(yes|no)] [no]
        Request a preview-quality scan.
    --Page Size Full Size|A4 (210 x 297 mm)|Letter (8.5 x 11 in)|A5 (148 x 210 mm)|B5 (182 x 257 mm)|4x6 in|Custom [Full Size]
        Sets the scan area to a paper size, placed where the sheet lies.
    --page-width 0..216mm (in steps of 0.0999908) [216]
        Specifies the width of the media.  Required for automatic centering of
        sheet-fed scans.
    --page-height 0..297mm (in steps of 0.0999908) [297]
        Specifies the height of the media.
    -l 0..205mm (in steps of 0.0999908) [0]
        Top-left x position of scan area.
    -t 0..286mm (in steps of 0.0999908) [0]
        Top-left y position of scan area.
    -x 0..216mm (in steps of 0.0999908) [216]
        Width of scan-area.
    -y 0..297mm (in steps of 0.0999908) [297]
        Height of scan-area.
    --skip-blank-pages[=(yes|no)] [inactive]
        Leaves out the feeder's blank sheets. The lines of each sheet then
        come once it is scanned whole.
TXT

# options_of FILE: the device's option block of scanimage's output.
options_of() {
    sed -n '/^All options specific to device\|^Options specific to device/,/^$/p' "$1" | sed '1d;/^$/d'
}

for uri in "$TB_NET_URI" "$TB_USB_URI"; do
    echo "--- scanimage -A -d tamrik:$uri"
    tb_log_on
    tb_run scanimage -d "tamrik:$uri" -A >"$TB_DIR/all" 2>&1 || { cat "$TB_DIR/all"; tb_fail "-A on $uri"; }
    options_of "$TB_DIR/all" >"$TB_DIR/shown"
    diff -u "$TB_DIR/expected" "$TB_DIR/shown" || tb_fail "option table of $uri"
    tb_log | grep -q 'Run into Scanner_get_devices' && tb_fail "-A listed devices"
    tb_log | grep -q 'Local broadcast address' && tb_fail "opening $uri broadcast"
    tb_log | grep -q 'Exit sane_open' || tb_fail "no handle for $uri"
done

# --help shows what can be set, here all of it; it lists devices after
# opening.
tb_run scanimage -d "tamrik:$TB_USB_URI" --help >"$TB_DIR/help" 2>&1 || { cat "$TB_DIR/help"; tb_fail "--help"; }
options_of "$TB_DIR/help" >"$TB_DIR/shown"
diff -u "$TB_DIR/expected" "$TB_DIR/shown" || tb_fail "--help shows other options"
grep -q "tamrik:$TB_NET_URI" "$TB_DIR/help" || tb_fail "--help lists no network device"

# Nobody at this address: no broadcast, and an answer within the query's
# 2 s time-out.
tb_log_on
start=$(date +%s%N)
if tb_run scanimage -d tamrik:socket://10.77.60.99 -n >"$TB_DIR/none" 2>&1; then
    tb_fail "opened an address where nothing answers"
fi
ms=$(( ($(date +%s%N) - start) / 1000000 ))
cat "$TB_DIR/none"
grep -q 'open of device tamrik:socket://10.77.60.99 failed: Error during device I/O' "$TB_DIR/none" || tb_fail "status"
[ "$ms" -lt 4000 ] || tb_fail "took $ms ms"
tb_log | grep -q 'Local broadcast address' && tb_fail "broadcast for an unknown address"
tb_log | grep -q 'no answer from 10.77.60.99 (UDP port 161)' || tb_fail "the trace does not say why"
echo "nothing at 10.77.60.99: failed after $ms ms"
if tb_run scanimage -d tamrik:socket://printer.example -n >"$TB_DIR/bogus" 2>&1; then
    tb_fail "opened a host name"
fi
cat "$TB_DIR/bogus"
grep -q 'open of device tamrik:socket://printer.example failed: Invalid argument' "$TB_DIR/bogus" || tb_fail "status of a host name"
echo PASS
