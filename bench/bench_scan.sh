#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# One A4 colour page through scanimage --format=pnm from the simulator to
# /dev/null, at 300 and 600 dpi, against djpeg decoding the very JPEG the
# simulator sends to /dev/null; the peak resident memory of the scanimage
# run against the page block the backend holds; and the resident memory of
# scanimage across a 50-sheet feeder batch.
#
#   sh bench/bench_scan.sh BUILD_DIR [RUNS]     (RUNS per measurement, 7)
#
# Medians of RUNS runs each, scanimage and djpeg taking turns. Runs inside the
# front-end test bed (tests/frontend/testbed.sh: private network, mount and
# PID namespaces; needs root). The page is the benchmarks' synthetic scanned
# page (bench/page_fixture.h), not the simulator's chart, which compresses far
# better than paper does.
set -eu
BUILD_DIR=$1
RUNS=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/frontend/testbed.sh"

. "$here/bench_common.sh"

echo "A4 colour page, $RUNS runs each (medians)"
printf '%-5s %12s %12s %7s   %12s %12s %12s %7s\n' dpi scanimage djpeg ratio "page block" "scanimage RSS" "djpeg RSS" "RSS/page"
for dpi in 300 600; do
    page="$TB_DIR/a4-$dpi.jpg"
    "$BUILD_DIR/bench/bench-page-jpeg" "$dpi" "$page"
    tb_net_start --busy 0 --warmup 0 --page "$page"
    : >"$TB_DIR/scan.$dpi"
    : >"$TB_DIR/djpeg.$dpi"
    # One of each first, unmeasured: page cache, huge pages, the ARP entry.
    timed /dev/null scanimage -d "tamrik:$TB_NET_URI" --format=pnm --mode Color --resolution "$dpi" -x 210 -y 297
    timed /dev/null djpeg "$page"
    i=0
    while [ $i -lt "$RUNS" ]; do
        timed "$TB_DIR/scan.$dpi" scanimage -d "tamrik:$TB_NET_URI" --format=pnm --mode Color \
            --resolution "$dpi" -x 210 -y 297
        timed "$TB_DIR/djpeg.$dpi" djpeg "$page"
        i=$((i + 1))
    done
    tb_net_stop
    scan_us=$(cut -d' ' -f1 "$TB_DIR/scan.$dpi" | median)
    djpeg_us=$(cut -d' ' -f1 "$TB_DIR/djpeg.$dpi" | median)
    scan_kib=$(cut -d' ' -f2 "$TB_DIR/scan.$dpi" | median)
    djpeg_kib=$(cut -d' ' -f2 "$TB_DIR/djpeg.$dpi" | median)
    # The decoded page at device resolution: no scaling at 300 and 600 dpi,
    # so it is the one block held while the lines go out.
    block=$(awk -v d="$dpi" 'BEGIN { printf "%d", 3 * int(210 * d / 25.4) * int(297 * d / 25.4) }')
    awk -v dpi="$dpi" -v s="$scan_us" -v d="$djpeg_us" -v b="$block" -v sk="$scan_kib" -v dk="$djpeg_kib" 'BEGIN {
        printf "%-5d %9.1f ms %9.1f ms %6.2fx   %9.1f MB %9.1f MB %9.1f MB %6.2fx (+%.1f MB)\n",
            dpi, s / 1000, d / 1000, s / d, b / 1048576, sk / 1024, dk / 1024,
            sk * 1024 / b, (sk * 1024 - b) / 1048576 }'
    echo "   runs (us KiB): scanimage $(tr '\n' ' ' <"$TB_DIR/scan.$dpi")"
    echo "                  djpeg     $(tr '\n' ' ' <"$TB_DIR/djpeg.$dpi")"
done

echo
echo "50-sheet feeder batch, A4 gray at 150 dpi (scanned at 300 dpi and scaled: the"
echo "decoded sheet, the scaler's intermediate and the scaled sheet at the peak):"
echo "scanimage's resident memory per sheet"
tb_net_start --busy 0 --warmup 0 --sheets 50
mkdir -p "$TB_DIR/batch"
tb_run /usr/bin/python3 "$here/batch_rss.py" "$TB_DIR/batch/sheet%d.pnm" \
    scanimage -d "tamrik:$TB_NET_URI" --format=pnm --source 'Automatic Document Feeder' \
    --mode Gray --resolution 150 -x 210 -y 297 --batch="$TB_DIR/batch/sheet%d.pnm" \
    >"$TB_DIR/batch.rss" || true
tb_net_stop
# The last sheet may go out before a sample catches it.
[ "$(wc -l <"$TB_DIR/batch.rss")" -ge 49 ] || { cat "$TB_DIR/batch.rss"; tb_fail "not 50 sheets"; }
awk '{ kib[$1] = $2; last = $1 } END {
    min = max = kib[5]
    for (n = 5; n <= last; n++) { if (kib[n] < min) min = kib[n]; if (kib[n] > max) max = kib[n] }
    printf "sheet 1: %.1f MB, 2: %.1f MB, 5: %.1f MB, 10: %.1f MB, 25: %.1f MB, %d: %.1f MB\n",
        kib[1] / 1024, kib[2] / 1024, kib[5] / 1024, kib[10] / 1024, kib[25] / 1024, last, kib[last] / 1024
    printf "sheets 5 to %d: from %.2f MB to %.2f MB (spread %.2f MB); sheet %d - sheet 5: %+.2f MB\n",
        last, min / 1024, max / 1024, (max - min) / 1024, last, (kib[last] - kib[5]) / 1024 }' "$TB_DIR/batch.rss"
