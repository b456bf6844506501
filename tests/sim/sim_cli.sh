#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# tamrik-sim starts with one command, answers the scan channel and SNMP on
# the ports it was given, and writes what it received when it is stopped.
set -eu
SIM=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tamrik-sim-cli.XXXXXX")
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$SIM" --help | grep -q -- '--fault FAULT' || { echo "FAIL: no usage"; exit 1; }
"$SIM" --help | grep -q -- '--snmp-delay MS' || { echo "FAIL: no --snmp-delay"; exit 1; }
if "$SIM" --fault nonsense 2>/dev/null; then echo "FAIL: bad fault accepted"; exit 1; fi
for sheets in 0 2,x 2,,3; do
    if "$SIM" --blank-sheets "$sheets" 2>/dev/null; then echo "FAIL: --blank-sheets $sheets accepted"; exit 1; fi
done

"$SIM" --bind 127.0.0.1 --port 0 --snmp-port 0 --busy 1 --sheets 1 \
    --record "$work/record.bin" >"$work/out" 2>&1 &
pid=$!
i=0
while ! grep -q 'SNMP on' "$work/out"; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "FAIL: no start line"; cat "$work/out"; exit 1; }
    sleep 0.05
done
cat "$work/out"
port=$(sed -n 's/.*scan channel on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/out")
snmp=$(sed -n 's/.*SNMP on udp 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/out")

python3 - "$port" "$snmp" <<'PY'
import socket, sys
port, snmp = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=5)
def ask(cmd):
    s.sendall(cmd)
    got = b""
    while len(got) < 8:
        part = s.recv(8 - len(got))
        if not part:
            sys.exit("FAIL: the simulator closed the connection after %d bytes of an answer" % len(got))
        got += part
    return got
lock = bytes.fromhex("536c000000000000")
assert ask(lock)[:2] == b"s\x02", "first lock is busy"
assert ask(lock)[:3] == b"s\x00\x01", "second lock succeeds, paper in the feeder"
assert ask(bytes.fromhex("5375000000000000"))[:2] == b"s\x00"
s.close()
# sysName.0 over SNMPv1 with the default community
req = bytes.fromhex("302602010004067264636f6d6da019020100020100020100300e300c06082b060102010105000500")
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(5)
u.sendto(req, ("127.0.0.1", snmp))
answer = u.recv(2048)
assert answer[0] == 0x30 and b"TM-4010f" in answer, answer.hex()
print("PASS client")
PY

kill -TERM "$pid"
wait "$pid"
pid=""
expected="536c000000000000536c0000000000005375000000000000"
got=$(od -An -tx1 -v "$work/record.bin" | tr -d ' \n')
[ "$got" = "$expected" ] || { echo "FAIL: record $got"; exit 1; }
echo PASS
