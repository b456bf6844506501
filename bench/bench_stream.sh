#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The streamed page against a reference build (e.g. main's), in one run:
#
#   sh bench/bench_stream.sh BUILD_DIR REFERENCE_BUILD_DIR [RUNS]   (RUNS: 5)
#
# 1. A paced page (gray, 300 dpi, 100 x 100 mm, a 4 KiB block every 20 ms):
#    the time from sane_tamrik_start to the first bytes a read hands out,
#    against the time of the whole page, for both builds.
# 2. One A4 colour page through scanimage --format=pnm to /dev/null at 300
#    and 600 dpi, for both builds, against djpeg decoding the very JPEG the
#    simulator sends; and the peak resident memory of each scanimage run.
#
# Medians of RUNS runs, the builds and djpeg taking turns. Runs inside the
# front-end test bed (tests/frontend/testbed.sh: private namespaces, root).
set -eu
BUILD_DIR=$1
REFERENCE=$(cd "$2" && pwd)
RUNS=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/frontend/testbed.sh"

. "$here/bench_common.sh"

# timed_with LIBDIR OUT CMD...: timed, with the backend of LIBDIR.
timed_with() {
    libdir=$1
    shift
    LD_LIBRARY_PATH=$libdir timed "$@"
}

echo "1. paced page, gray 300 dpi 100 x 100 mm, $RUNS runs each (medians)"
tb_net_start --busy 0 --warmup 0 --block-size 4096 --pace 20
: >"$TB_DIR/first.this"
: >"$TB_DIR/first.ref"
i=0
while [ $i -lt "$RUNS" ]; do
    for which in this ref; do
        case $which in this) lib=$BUILD_DIR ;; *) lib=$REFERENCE ;; esac
        tb_run /usr/bin/python3 "$here/first_line.py" "$lib/libsane-tamrik.so.1" "$TB_NET_URI" \
            300 Gray 100 100 >>"$TB_DIR/first.$which"
    done
    i=$((i + 1))
done
tb_net_stop
printf '%-10s %14s %14s %8s\n' build "first bytes" "whole page" ratio
for which in this ref; do
    first=$(cut -d' ' -f1 "$TB_DIR/first.$which" | median)
    whole=$(cut -d' ' -f2 "$TB_DIR/first.$which" | median)
    awk -v w="$which" -v f="$first" -v p="$whole" 'BEGIN {
        printf "%-10s %11.1f ms %11.1f ms %8.3f\n", (w == "this" ? "this" : "reference"), f / 1000, p / 1000, f / p }'
done

echo
echo "2. A4 colour page through scanimage, $RUNS runs each (medians)"
printf '%-5s %-10s %12s %12s %8s %14s\n' dpi build scanimage djpeg ratio "peak RSS"
for dpi in 300 600; do
    page="$TB_DIR/a4-$dpi.jpg"
    "$BUILD_DIR/bench/bench-page-jpeg" "$dpi" "$page"
    tb_net_start --busy 0 --warmup 0 --page "$page"
    : >"$TB_DIR/scan.this"
    : >"$TB_DIR/scan.ref"
    : >"$TB_DIR/djpeg"
    scan() {
        timed_with "$2" "$1" scanimage -d "tamrik:$TB_NET_URI" --format=pnm --mode Color \
            --resolution "$dpi" -x 210 -y 297
    }
    # One of each first, unmeasured: page cache, huge pages, the ARP entry.
    scan /dev/null "$BUILD_DIR"
    scan /dev/null "$REFERENCE"
    timed /dev/null djpeg "$page"
    i=0
    while [ $i -lt "$RUNS" ]; do
        scan "$TB_DIR/scan.this" "$BUILD_DIR"
        timed "$TB_DIR/djpeg" djpeg "$page"
        scan "$TB_DIR/scan.ref" "$REFERENCE"
        i=$((i + 1))
    done
    tb_net_stop
    djpeg_us=$(cut -d' ' -f1 "$TB_DIR/djpeg" | median)
    for which in this ref; do
        us=$(cut -d' ' -f1 "$TB_DIR/scan.$which" | median)
        kib=$(cut -d' ' -f2 "$TB_DIR/scan.$which" | median)
        awk -v dpi="$dpi" -v w="$which" -v s="$us" -v d="$djpeg_us" -v k="$kib" 'BEGIN {
            printf "%-5d %-10s %9.1f ms %9.1f ms %7.2fx %11.1f MB\n",
                dpi, (w == "this" ? "this" : "reference"), s / 1000, d / 1000, s / d, k / 1024 }'
    done
    this_kib=$(cut -d' ' -f2 "$TB_DIR/scan.this" | median)
    ref_kib=$(cut -d' ' -f2 "$TB_DIR/scan.ref" | median)
    this_us=$(cut -d' ' -f1 "$TB_DIR/scan.this" | median)
    ref_us=$(cut -d' ' -f1 "$TB_DIR/scan.ref" | median)
    awk -v dpi="$dpi" -v a="$this_us" -v b="$ref_us" -v c="$this_kib" -v e="$ref_kib" 'BEGIN {
        printf "%-5d this / reference: time %.2fx, peak RSS %.2fx\n", dpi, a / b, c / e }'
done
