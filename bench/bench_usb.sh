#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The whole scan over USB against the same scan over the network: an A4 page
# (bench/page_fixture.h) in line art, gray and colour at 100, 300 and 600
# dpi, through scanimage, from the simulator behind an emulated USB device
# and from the simulator on TCP, which send the very same JPEG.
#
#   sh bench/bench_usb.sh BUILD_DIR [RUNS]     (RUNS: 5)
#
# Medians of RUNS runs each, the two taking turns: wall time and the ratio
# USB / TCP; the first page of each pair is compared byte for byte. The
# emulated bus is umockdev's: each transfer is a round trip to the
# simulator's process, so the figures bound what a real bus costs from
# above. Runs inside the front-end test bed (tests/frontend/testbed.sh:
# private namespaces, root).
set -eu
BUILD_DIR=$1
RUNS=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/frontend/testbed.sh"

. "$here/bench_common.sh"

echo "A4 pages through scanimage to a file, $RUNS runs each (medians): USB against TCP"
printf '%-9s %4s | %9s %9s %6s | %s\n' mode dpi "USB ms" "TCP ms" ratio "same bytes"
for mode in line-art gray colour; do
    case $mode in
    line-art) option="Black & White" colour=gray ;;
    gray) option=Gray colour=gray ;;
    *) option=Color colour=colour ;;
    esac
    for dpi in 100 300 600; do
        device=$((dpi <= 300 ? 300 : 600))
        page="$TB_DIR/paper-$colour-$device.jpg"
        [ -f "$page" ] || "$BUILD_DIR/bench/bench-page-jpeg" "$device" "$page" "$colour" paper
        tb_net_start --busy 0 --warmup 0 --page "$page"
        tb_usb_start --busy 0 --warmup 0 --page "$page"
        # scan OUT NAME: one page from NAME, timed into OUT.
        scan() {
            timed "$1" scanimage -d "tamrik:$2" --format=pnm --mode "$option" --resolution "$dpi" \
                -x 210 -y 297 -o "$TB_DIR/out.pnm"
        }
        scan /dev/null "$TB_USB_URI"
        cp "$TB_DIR/out.pnm" "$TB_DIR/usb.pnm"
        scan /dev/null "$TB_NET_URI"
        same=yes
        cmp -s "$TB_DIR/out.pnm" "$TB_DIR/usb.pnm" || same=NO
        : >"$TB_DIR/usb" && : >"$TB_DIR/tcp"
        i=0
        while [ $i -lt "$RUNS" ]; do
            scan "$TB_DIR/usb" "$TB_USB_URI"
            scan "$TB_DIR/tcp" "$TB_NET_URI"
            i=$((i + 1))
        done
        tb_usb_stop
        tb_net_stop
        usb=$(cut -d' ' -f1 "$TB_DIR/usb" | median)
        tcp=$(cut -d' ' -f1 "$TB_DIR/tcp" | median)
        awk -v m="$mode" -v d="$dpi" -v u="$usb" -v t="$tcp" -v s="$same" \
            'BEGIN { printf "%-9s %4d | %9.1f %9.1f %5.2fx | %s\n", m, d, u / 1000, t / 1000, u / t, s }'
    done
done
