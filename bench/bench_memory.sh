#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The memory a scan costs at any reading pace, against a reference build
# (e.g. an older main), in one run:
#
#   sh bench/bench_memory.sh BUILD_DIR REFERENCE_BUILD_DIR [RUNS]   (RUNS: 3)
#
# An A4 colour page at 600 and 1200 dpi from the simulator, read through the
# SANE entry points (bench/paced_reader.py) by a front end that reads flat
# out, one that pauses 5 s after its first 64 KiB and one that reads 64 KiB
# every 200 us. For each, the peak resident memory the scan adds to the
# process (against the same process that loaded the backend and opened the
# device but did not scan) and the decoded page's size; for the flat reader
# also the whole scan's time against djpeg of the same page, and the
# context switches of the process (voluntary + involuntary: the hand-offs
# between the backend's threads and the front end's). Medians of RUNS runs,
# the builds taking turns. Runs inside the front-end test bed
# (tests/frontend/testbed.sh: private namespaces, root).
set -eu
BUILD_DIR=$1
REFERENCE=$(cd "$2" && pwd)
RUNS=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/frontend/testbed.sh"

. "$here/bench_common.sh"

reader() {
    timed "$1" /usr/bin/python3 "$here/paced_reader.py" "$2/libsane-tamrik.so.1" "$TB_NET_URI" \
        "$3" Color "$4"
}

# switches OUT LIBDIR DPI: appends the context switches of one flat read.
switches() {
    tb_run /usr/bin/time -f '%w %c' -o "$TB_DIR/sw" /usr/bin/python3 "$here/paced_reader.py" \
        "$2/libsane-tamrik.so.1" "$TB_NET_URI" "$3" Color flat >/dev/null 2>"$TB_DIR/err" ||
        { cat "$TB_DIR/err"; tb_fail "paced_reader"; }
    awk '{ print $1 + $2 }' "$TB_DIR/sw" >>"$1"
}

printf '%-5s %-6s %-10s %12s %14s %14s %10s %10s\n' dpi pace build "page MB" "added peak MB" \
    "share of page" "vs djpeg" switches
for dpi in 600 1200; do
    case $dpi in 1200) scan=1200x600 ;; *) scan=$dpi ;; esac
    page="$TB_DIR/a4-$dpi.jpg"
    "$BUILD_DIR/bench/bench-page-jpeg" "$scan" "$page"
    tb_net_start --busy 0 --warmup 0 --page "$page"
    # The decoded page as the front end gets it: width x lines x 3.
    w=$(awk -v d="$dpi" 'BEGIN { printf "%d", 210 * d / 25.4 }')
    h=$(awk -v d="$dpi" 'BEGIN { printf "%d", 297 * d / 25.4 }')
    page_mb=$(awk -v w="$w" -v h="$h" 'BEGIN { printf "%.1f", w * h * 3 / 1048576 }')
    for which in this ref; do
        : >"$TB_DIR/none.$which"
        : >"$TB_DIR/switches.$which"
    done
    : >"$TB_DIR/djpeg"
    for pace in flat pause slow; do
        for which in this ref; do : >"$TB_DIR/$pace.$which"; done
    done
    i=0
    while [ $i -lt "$RUNS" ]; do
        for which in this ref; do
            case $which in this) lib=$BUILD_DIR ;; *) lib=$REFERENCE ;; esac
            reader "$TB_DIR/none.$which" "$lib" "$dpi" none
            for pace in flat pause slow; do
                reader "$TB_DIR/$pace.$which" "$lib" "$dpi" "$pace"
            done
            switches "$TB_DIR/switches.$which" "$lib" "$dpi"
        done
        timed "$TB_DIR/djpeg" djpeg "$page"
        i=$((i + 1))
    done
    tb_net_stop
    djpeg_us=$(cut -d' ' -f1 "$TB_DIR/djpeg" | median)
    for pace in flat pause slow; do
        for which in this ref; do
            base=$(cut -d' ' -f2 "$TB_DIR/none.$which" | median)
            kib=$(cut -d' ' -f2 "$TB_DIR/$pace.$which" | median)
            us=$(cut -d' ' -f1 "$TB_DIR/$pace.$which" | median)
            sw=$(median <"$TB_DIR/switches.$which")
            awk -v dpi="$dpi" -v p="$pace" -v w="$which" -v pm="$page_mb" -v k="$kib" -v b="$base" \
                -v s="$us" -v d="$djpeg_us" -v c="$sw" 'BEGIN {
                added = (k - b) / 1024
                printf "%-5d %-6s %-10s %12.1f %14.1f %13.1f%% %10s %10s\n", dpi, p,
                    (w == "this" ? "this" : "reference"), pm, added, 100 * added / pm,
                    (p == "flat" ? sprintf("%.2fx", s / d) : "-"), (p == "flat" ? c : "-") }'
        done
    done
done
