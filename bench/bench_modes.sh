#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The whole scan in every mode, through scanimage from the simulator to
# /dev/null, against djpeg decoding the very JPEG the simulator sends:
# line art, gray and colour at 300 and 600 dpi as scanned and at 200 dpi
# (scanned at 300 and scaled), an A4 page of paper (bench/page_fixture.h)
# and the simulator's chart.
#
#   sh bench/bench_modes.sh BUILD_DIR [RUNS [REFERENCE_BUILD_DIR]]   (RUNS: 7)
#
# Medians of RUNS runs each, scanimage (with the backend of each build) and
# djpeg taking turns: wall time, processor time (user and system) and peak
# resident memory, as bench-usage measures them. The in-process
# figures of the same pipeline are build/bench/bench_pipeline's. Runs inside
# the front-end test bed (tests/frontend/testbed.sh: private namespaces,
# root).
set -eu
BUILD_DIR=$1
RUNS=${2:-7}
REFERENCE=${3:+$(cd "$3" && pwd)}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/frontend/testbed.sh"

. "$here/bench_common.sh"

# measure OUT CMD...: appends "wall-us cpu-us peak-KiB" of one run of CMD.
# A run that fails is tried again, twice: on a loaded machine the open's
# query of the printer's agent may go unanswered in time.
measure() {
    out=$1
    shift
    for try in 1 2 3; do
        if tb_run "$BUILD_DIR/bench/bench-usage" -o "$TB_DIR/usage" "$@" >/dev/null \
            2>"$TB_DIR/err"; then
            cat "$TB_DIR/usage" >>"$out"
            return
        fi
    done
    cat "$TB_DIR/err"
    tb_fail "$*"
}

column() { cut -d' ' -f"$1" "$2" | median; }

builds="this${REFERENCE:+ ref}"
echo "A4 pages through scanimage to /dev/null, $RUNS runs each (medians), against djpeg"
printf '%-5s %-6s %-9s %4s | %9s %9s %6s | %9s %9s %6s | %9s %9s\n' build page mode dpi \
    "wall ms" djpeg ratio "cpu ms" djpeg ratio "peak MB" djpeg
for kind in paper chart; do
    for mode in line-art gray colour; do
        case $mode in
        line-art) option="Black & White" colour=gray ;;
        gray) option=Gray colour=gray ;;
        *) option=Color colour=colour ;;
        esac
        for dpi in 200 300 600; do
            device=$((dpi <= 300 ? 300 : 600))
            page="$TB_DIR/$kind-$colour-$device.jpg"
            [ -f "$page" ] || "$BUILD_DIR/bench/bench-page-jpeg" "$device" "$page" "$colour" "$kind"
            tb_net_start --busy 0 --warmup 0 --page "$page"
            scan() {
                case $2 in this) lib=$BUILD_DIR ;; *) lib=$REFERENCE ;; esac
                LD_LIBRARY_PATH=$lib measure "$1" scanimage -d "tamrik:$TB_NET_URI" \
                    --format=pnm --mode "$option" --resolution "$dpi" -x 210 -y 297
            }
            : >"$TB_DIR/djpeg"
            # One of each first, unmeasured: page cache, the ARP entry.
            for build in $builds; do
                : >"$TB_DIR/scan.$build"
                scan /dev/null "$build"
            done
            measure /dev/null djpeg "$page"
            i=0
            while [ $i -lt "$RUNS" ]; do
                for build in $builds; do
                    scan "$TB_DIR/scan.$build" "$build"
                done
                measure "$TB_DIR/djpeg" djpeg "$page"
                i=$((i + 1))
            done
            tb_net_stop
            for build in $builds; do
                scans="$TB_DIR/scan.$build"
                echo "$build $kind $mode $dpi $(column 1 "$scans") $(column 1 "$TB_DIR/djpeg")" \
                    "$(column 2 "$scans") $(column 2 "$TB_DIR/djpeg")" \
                    "$(column 3 "$scans") $(column 3 "$TB_DIR/djpeg")" >>"$TB_DIR/table"
            done
        done
    done
done
awk -v builds="$builds" '{
    printf "%-5s %-6s %-9s %4d | %9.1f %9.1f %5.2fx | %9.1f %9.1f %5.2fx | %9.1f %9.1f\n",
        $1, $2, $3, $4, $5 / 1000, $6 / 1000, $5 / $6, $7 / 1000, $8 / 1000, $7 / $8, $9 / 1024, $10 / 1024
    k = $1 " " $2 " " $3 " " $4
    wall[k] = $5; cpu[k] = $7; rss[k] = $9
}
END {
    n = split(builds, b, " ")
    print ""
    print "line art against gray of the same page (wall, processor time):"
    for (i = 1; i <= n; i++)
        for (k = 0; k < 2; k++) {
            kind = k == 0 ? "paper" : "chart"
            for (d = 0; d < 3; d++) {
                dpi = d == 0 ? 200 : d == 1 ? 300 : 600
                l = b[i] " " kind " line-art " dpi; g = b[i] " " kind " gray " dpi
                printf "  %-5s %-6s %4d dpi: %5.2fx, %5.2fx\n", b[i], kind, dpi, wall[l] / wall[g], cpu[l] / cpu[g]
            }
        }
    print "the scaled 200 dpi against the unscaled 300 dpi (processor time, peak memory):"
    for (i = 1; i <= n; i++)
        for (k = 0; k < 2; k++) {
            kind = k == 0 ? "paper" : "chart"
            for (m = 0; m < 3; m++) {
                mode = m == 0 ? "line-art" : m == 1 ? "gray" : "colour"
                s = b[i] " " kind " " mode " 200"; u = b[i] " " kind " " mode " 300"
                printf "  %-5s %-6s %-9s %5.2fx, %+.1f MB\n", b[i], kind, mode, cpu[s] / cpu[u], (rss[s] - rss[u]) / 1024
            }
        }
}' "$TB_DIR/table"
