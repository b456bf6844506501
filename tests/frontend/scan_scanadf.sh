#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# scanadf scans the feeder of the simulated network printer: one page file
# per sheet, each the chart at the size and resolution asked for, until the
# feeder is empty; the job locks the device once and unlocks it at the end.
# With --skip-blank-pages a blank sheet makes no page file.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
checks=$(dirname "$0")/scan_checks.py
command -v scanadf >/dev/null || { echo "SKIP: scanadf is not installed"; exit 77; }

tb_net_start --busy 0 --warmup 0 --sheets 2
mkdir "$TB_DIR/adf"
tb_run scanadf -d "tamrik:$TB_NET_URI" --source 'Automatic Document Feeder' --mode Gray \
    --resolution 100 -o "$TB_DIR/adf/page%d.pnm" >"$TB_DIR/out" 2>&1 ||
    { cat "$TB_DIR/out"; tb_fail "scanadf"; }
cat "$TB_DIR/out"
tb_net_stop
ls "$TB_DIR/adf"
[ "$(ls "$TB_DIR/adf" | wc -l)" -eq 2 ] || tb_fail "not two pages"
for n in 1 2; do
    /usr/bin/python3 "$checks" chart "$TB_DIR/adf/page$n.pnm" 850 1169 gray || tb_fail "page $n"
done
commands=$(/usr/bin/python3 "$checks" commands "$TB_NET_RECORD")
[ "$commands" = lfiifu ] || tb_fail "commands $commands"

echo "--- three sheets, the second blank, left out"
tb_net_start --busy 0 --warmup 0 --sheets 3 --blank-sheets 2
mkdir "$TB_DIR/kept"
tb_run scanadf -d "tamrik:$TB_NET_URI" --source 'Automatic Document Feeder' --mode Gray \
    --resolution 100 --skip-blank-pages=yes -o "$TB_DIR/kept/page%d.pnm" >"$TB_DIR/out" 2>&1 ||
    { cat "$TB_DIR/out"; tb_fail "scanadf --skip-blank-pages"; }
cat "$TB_DIR/out"
tb_net_stop
ls "$TB_DIR/kept"
[ "$(ls "$TB_DIR/kept" | wc -l)" -eq 2 ] || tb_fail "not two pages"
for n in 1 2; do
    /usr/bin/python3 "$checks" chart "$TB_DIR/kept/page$n.pnm" 850 1169 gray || tb_fail "page $n"
done
echo PASS
