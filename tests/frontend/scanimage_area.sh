#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# scanimage scans the area it asks for: a 50 x 50 mm area at 10, 10 mm set by
# -l -t -x -y, a --preview scan of the area set (preview changes nothing
# else), and a feeder batch of the whole width (216 mm, the end of br-x's
# range, as simple-scan asks with Page Size Automatic) in which every sheet is
# the same page. Each page is the chart at the size the corners give, and the
# simulator's record shows the offsets and sizes the device was asked for.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
checks=$(dirname "$0")/scan_checks.py

tb_net_start --busy 0 --warmup 0 --sheets 3
dev="tamrik:$TB_NET_URI"

echo "--- -l 10 -t 10 -x 50 -y 50 at 100 dpi"
tb_run scanimage -d "$dev" --format=pnm --mode Color --resolution 100 \
    -l 10 -t 10 -x 50 -y 50 -o "$TB_DIR/area.pnm" 2>"$TB_DIR/err" || { cat "$TB_DIR/err"; tb_fail "area"; }
cat "$TB_DIR/err"
grep -q 'rounded value' "$TB_DIR/err" && tb_fail "whole millimetres were rounded"
/usr/bin/python3 "$checks" chart "$TB_DIR/area.pnm" 196 196 color || tb_fail "the area's page"

echo "--- --preview, 60 x 40 mm at 100 dpi"
tb_run scanimage -d "$dev" --format=pnm --mode Gray --resolution 100 --preview \
    -x 60 -y 40 -o "$TB_DIR/preview.pnm" 2>"$TB_DIR/err" || { cat "$TB_DIR/err"; tb_fail "preview"; }
/usr/bin/python3 "$checks" chart "$TB_DIR/preview.pnm" 236 157 gray || tb_fail "the preview page"

echo "--- feeder, the whole width, three sheets"
mkdir "$TB_DIR/batch"
set +e
tb_run scanimage -d "$dev" --format=pnm --source 'Automatic Document Feeder' --mode Gray \
    --resolution 100 -x 216 -y 297 --batch="$TB_DIR/batch/page%d.pnm" >"$TB_DIR/out" 2>&1
rc=$?
set -e
cat "$TB_DIR/out"
[ "$rc" -eq 0 ] || tb_fail "feeder batch: exit status $rc"
for n in 1 2 3; do
    /usr/bin/python3 "$checks" chart "$TB_DIR/batch/page$n.pnm" 850 1169 gray || tb_fail "sheet $n"
done

# What the device was asked, at its 300 dpi: this model's flatbed has its
# reference corner at the right rear, so the area's offset is counted from
# the right edge of the 215.9 mm bed (155.9 mm, 1841 pixels, for both the
# area at 10 mm and the preview's 60 mm at 0); the feeder's whole width
# starts at the bed's edge, on every sheet.
tb_net_stop
/usr/bin/python3 "$checks" scaninfo "$TB_NET_RECORD" >"$TB_DIR/asked"
cat >"$TB_DIR/want" <<'TXT'
300 300 1841 118 590 590
300 300 1841 0 708 472
300 300 0 0 2551 3507
300 300 0 0 2551 3507
300 300 0 0 2551 3507
TXT
diff -u "$TB_DIR/want" "$TB_DIR/asked" || tb_fail "what the device was asked"
echo PASS
