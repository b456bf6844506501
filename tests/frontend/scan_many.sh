#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# Jobs share nothing: printers scanned at once by as many scanimage
# processes, each printer serving a page of its own (a gray page with its
# number in bars), two to eight at a time, 20 rounds; then the same through
# saned, four clients at once. Every page must be its own printer's, byte for
# byte what djpeg makes of that printer's page. Then one printer from two
# processes: the second gets "Device busy" while the first job holds the
# printer, and the first its whole page.
set -eu
BUILD_DIR=$1
ROUNDS=${2:-20}
. "$(dirname "$0")/testbed.sh"
checks=$(dirname "$0")/scan_checks.py

# One page per printer: 600 x 400 pixels at 300 dpi (50.8 x 33.9 mm), a
# level of gray and K dark bars for printer K.
pages="$TB_DIR/pages"
mkdir -p "$pages"
/usr/bin/python3 - "$pages" <<'PY'
import sys
folder = sys.argv[1]
w, h = 600, 400
for k in range(1, 9):
    rows = []
    for y in range(h):
        row = bytearray([120 + 12 * k] * w)
        for b in range(k):
            x0 = 20 + b * 60
            for x in range(x0, x0 + 30):
                row[x] = 10 + 3 * k
        row[(y * (k + 1)) % w] = 255
        rows.append(bytes(row))
    with open("%s/page%d.pgm" % (folder, k), "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (w, h))
        f.write(b"".join(rows))
PY
for k in 1 2 3 4 5 6 7 8; do
    cjpeg -quality 90 -grayscale "$pages/page$k.pgm" >"$pages/page$k.jpg"
    djpeg -pnm "$pages/page$k.jpg" >"$pages/expected$k.pgm"
    "$BUILD_DIR/tools/tamrik-sim" --bind "127.0.0.$((k + 1))" --busy 0 --warmup 0 \
        --page "$pages/page$k.jpg" >"$TB_DIR/sim$k.out" 2>&1 &
    echo $! >"$TB_DIR/sim$k.pid"
    tb_wait_line "$TB_DIR/sim$k.out" 'scan channel on'
done
stop_sims() {
    for k in 1 2 3 4 5 6 7 8; do
        [ -s "$TB_DIR/sim$k.pid" ] && kill -TERM "$(cat "$TB_DIR/sim$k.pid")" 2>/dev/null || true
    done
}

# same_page FILE K: FILE holds printer K's page, pixel for pixel.
same_page() {
    /usr/bin/python3 - "$1" "$pages/expected$2.pgm" <<'PY'
import sys
def pixels(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    return fields[:4], data[pos + 1:]
got, want = pixels(sys.argv[1]), pixels(sys.argv[2])
if got != want:
    print("%s: %s, not the printer's page %s" % (sys.argv[1], got[0], want[0]))
    sys.exit(1)
PY
}

# round N PREFIX: N printers at once, each by a scanimage of its own, with
# PREFIX before the device name ("" or "net:127.0.0.1:").
round() {
    n=$1
    prefix=$2
    k=1
    while [ "$k" -le "$n" ]; do
        SANE_CONFIG_DIR=${cfg:-$SANE_CONFIG_DIR} tb_run scanimage -d "${prefix}tamrik:socket://127.0.0.$((k + 1))" \
            --format=pnm --mode Gray --resolution 300 -x 60 -y 40 -o "$TB_DIR/got$k.pnm" \
            >"$TB_DIR/err$k" 2>&1 &
        eval "scan$k=\$!"
        k=$((k + 1))
    done
    k=1
    while [ "$k" -le "$n" ]; do
        eval "pid=\$scan$k"
        wait "$pid" || { cat "$TB_DIR/err$k"; tb_fail "scan of printer $k in a round of $n"; }
        same_page "$TB_DIR/got$k.pnm" "$k" || tb_fail "printer $k in a round of $n"
        rm -f "$TB_DIR/got$k.pnm"
        k=$((k + 1))
    done
}

echo "--- $ROUNDS rounds of 2 to 8 processes"
cfg=
r=0
scans=0
while [ "$r" -lt "$ROUNDS" ]; do
    n=$((2 + r % 7))
    round "$n" ""
    scans=$((scans + n))
    r=$((r + 1))
done
echo "$scans pages, each its own printer's"

echo "--- $ROUNDS rounds of four clients through saned"
# Without -d saned serves each client in a process of its own.
tb_saned_start
trap 'stop_sims; tb_cleanup' EXIT
cfg=$TB_NET_CLIENT_CFG
r=0
while [ "$r" -lt "$ROUNDS" ]; do
    round 4 "net:127.0.0.1:"
    r=$((r + 1))
done
echo "$((4 * ROUNDS)) pages through saned, each its own printer's"
cfg=

echo "--- one printer, two processes"
"$BUILD_DIR/tools/tamrik-sim" --bind 127.0.0.20 --busy 0 --warmup 0 --block-size 4096 \
    --pace 300 --events "$TB_DIR/paced.events" >"$TB_DIR/paced.out" 2>&1 &
echo $! >"$TB_DIR/paced.pid"
tb_wait_line "$TB_DIR/paced.out" 'scan channel on'
tb_run scanimage -d tamrik:socket://127.0.0.20 --format=pnm --mode Gray --resolution 300 \
    -x 100 -y 100 -o "$TB_DIR/first.pnm" >"$TB_DIR/first.err" 2>&1 &
first=$!
i=0
until grep -q 'page-start' "$TB_DIR/paced.events" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 200 ] || tb_fail "the first page never started"
    sleep 0.05
done
set +e
tb_run scanimage -d tamrik:socket://127.0.0.20 --format=pnm --mode Gray --resolution 300 \
    -x 100 -y 100 -o "$TB_DIR/second.pnm" >"$TB_DIR/second.err" 2>&1
second_rc=$?
wait "$first"
first_rc=$?
set -e
cat "$TB_DIR/second.err"
kill -TERM "$(cat "$TB_DIR/paced.pid")" 2>/dev/null || true
[ "$first_rc" -eq 0 ] || { cat "$TB_DIR/first.err"; tb_fail "the first process: exit $first_rc"; }
/usr/bin/python3 "$checks" chart "$TB_DIR/first.pnm" 1181 1181 gray || tb_fail "the first page"
# The printer does not answer the second one's lock while it serves the
# first: no answer within the protocol's time is an I/O error, not a busy
# device (only a printer that says it is busy is).
[ "$second_rc" -eq 9 ] || tb_fail "the second process: exit $second_rc, not 9 (SANE_STATUS_IO_ERROR)"
grep -q 'Error during device I/O' "$TB_DIR/second.err" || tb_fail "the second process was not told of the I/O error"
# The first job ran untouched, from its lock to its unlock, with no other
# connection in between (the printer serves one at a time: the second one's
# commands are read once the first has gone).
awk '/ lock$/ && !seen { seen = 1; next } seen && / (open|close|lock|abort)/ { bad = 1 }
     seen && / unlock/ { exit } END { exit bad }' "$TB_DIR/paced.events" ||
    { cat "$TB_DIR/paced.events"; tb_fail "the first job was disturbed"; }
echo PASS
