#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# SANE's own backend conformance tool (tests/conformance/tstbackend.c, as the
# SANE project ships it) against the simulated network printer, at level 3
# with the scan tests: the option descriptors, every action on every option,
# the call orders, and whole scans in every mode at the lowest and highest
# resolutions read one byte at a time, in random lengths, in a big buffer,
# in non-blocking mode and through the select descriptor.
#
#   sh conformance.sh BUILD_DIR [LEVEL]
#
# The simulator draws its chart at most 240 pixels wide and high, a page the
# backend delivers at its own size, so that a scan read byte by byte takes
# seconds, not minutes. The one class of errors allowed is the option named
# "Page Size", whose blank front ends' stored settings rely on.
BUILD_DIR=$1
LEVEL=${2:-3}
. "$(dirname "$0")/testbed.sh"

tool="$TB_DIR/tstbackend"
mkdir -p "$TB_DIR/include/sane"
echo '#define HAVE_LONG_LONG 1' >"$TB_DIR/include/sane/config.h"
printf '#define NELEMS(a) ((int)(sizeof (a) / sizeof (a[0])))\n' >"$TB_DIR/include/sane/sanei.h"
for h in sane.h saneopts.h; do ln -sf "/usr/include/sane/$h" "$TB_DIR/include/sane/$h"; done
command -v gcc >/dev/null || { echo "SKIP: no gcc"; exit 77; }
gcc -O1 -g -w -I"$TB_DIR/include" -o "$tool" "$(dirname "$0")/../conformance/tstbackend.c" -lsane \
    >"$TB_DIR/cc.log" 2>&1 || { cat "$TB_DIR/cc.log"; tb_fail "tstbackend does not build"; }

tb_net_start --busy 0 --warmup 0 --max-chart 240
out="$TB_DIR/out"
tb_run "$tool" -d "tamrik:$TB_NET_URI" -l "$LEVEL" -r 1 -s >"$out" 2>&1
rc=$?
grep -E '^(ERROR|FATAL|tstbackend BUG)' "$out" | sort | uniq -c | sort -rn
grep '^warnings:' "$out" | tail -1
[ "$rc" -eq 0 ] || { tail -40 "$out"; tb_fail "tstbackend exit $rc"; }
grep -q '^warnings:' "$out" || { tail -40 "$out"; tb_fail "tstbackend did not finish"; }
others=$(grep -E '^(ERROR|FATAL|tstbackend BUG)' "$out" |
    grep -v -e '^ERROR   : name for option \[5, Page Size\] must only have the letters' \
        -e '^ERROR   : name for option \[5, Page Size\] must start with in letter in' || true)
[ -z "$others" ] || tb_fail "errors besides the name \"Page Size\": $(echo "$others" | sort -u | head -5)"
scans=$(grep -c 'TEST: scan byte per byte' "$out")
[ "$scans" -ge 3 ] || tb_fail "only $scans scans were tested"
echo "conformance level $LEVEL: $scans scan tests, no error but the name \"Page Size\""
