# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# What the scan benchmarks share, sourced after tests/frontend/testbed.sh:
#   median               the median of the numbers on standard input
#   now_us               microseconds since the epoch
#   timed OUT CMD...     appends "microseconds peak-KiB" of one run of CMD,
#                        in the test bed's environment, to OUT
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now_us() { echo $(($(date +%s%N) / 1000)); }

timed() {
    out=$1
    shift
    t0=$(now_us)
    tb_run /usr/bin/time -f %M -o "$TB_DIR/rss" "$@" >/dev/null 2>"$TB_DIR/err" || {
        cat "$TB_DIR/err"
        tb_fail "$*"
    }
    echo "$(($(now_us) - t0)) $(cat "$TB_DIR/rss")" >>"$out"
}
