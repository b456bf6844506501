#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# scanimage scans the flatbed of a simulated printer, over the network
# (`net`) or over USB (`usb`): colour, gray and line art at 75, 100, 150,
# 200, 300, 400 and 1200 dpi. Each page must have the size the options give (a line-art
# page counts only the pixels the device scanned), its kind
# (PPM, PGM, PBM), and the test chart's marks where they belong, so that a
# flip, a shift or a wrong scale fails. At 1200 dpi the device scans at
# 1200 x 600 dpi and every row arrives twice.
set -eu
BUILD_DIR=$1
TRANSPORT=$2
. "$(dirname "$0")/testbed.sh"

case $TRANSPORT in
net) tb_net_start --busy 0 --warmup 0; uri=$TB_NET_URI ;;
usb) tb_usb_start --busy 0 --warmup 0; uri=$TB_USB_URI ;;
*) tb_fail "transport $TRANSPORT" ;;
esac
checks=$(dirname "$0")/scan_checks.py

# pixels MM DPI: the pixel count of MM at DPI, truncated.
pixels() { awk -v mm="$1" -v dpi="$2" 'BEGIN { printf "%d", mm * dpi / 25.4 }'; }

for dpi in 75 100 150 200 300 400 1200; do
    for mode in Color Gray "Black & White"; do
        width=$(pixels 60 "$dpi")
        height=$(pixels 50 "$dpi")
        case $mode in
        Color) kind=color ;;
        Gray) kind=gray ;;
        *) kind=lineart ;;
        esac
        repeat=1
        [ "$dpi" -le 600 ] || repeat=2
        out="$TB_DIR/page-$dpi-$kind.pnm"
        echo "--- $mode at $dpi dpi: ${width}x$height"
        tb_run scanimage -d "tamrik:$uri" --format=pnm --mode "$mode" --resolution "$dpi" \
            -x 60 -y 50 -o "$out" 2>"$TB_DIR/err" || { cat "$TB_DIR/err"; tb_fail "$mode at $dpi dpi"; }
        /usr/bin/python3 "$checks" chart "$out" "$width" "$height" "$kind" "$repeat" || tb_fail "$mode at $dpi dpi"
        rm -f "$out"
    done
done
echo PASS
