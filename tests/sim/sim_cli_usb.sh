#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# tamrik-sim --usb: the simulator appears as an emulated USB device that a
# client in another process reaches through the umockdev preload.
set -eu
SIM=$1
PROBE=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tamrik-sim-usb.XXXXXX")
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$SIM" --usb --no-tcp --no-snmp --record "$work/record.bin" >"$work/out" 2>&1 &
pid=$!
i=0
# The start line may be seen while it is still being written: read it again
# until it names a test bed that exists.
dir=""
while [ -z "$dir" ] || [ ! -d "$dir" ]; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "FAIL: no test bed at '$dir'"; cat "$work/out"; exit 1; }
    sleep 0.05
    dir=$(sed -n 's/.*UMOCKDEV_DIR=\(.*\)$/\1/p' "$work/out" | head -n 1)
done
cat "$work/out"

# A sanitizer runtime must come before the preload.
preload=libumockdev-preload.so.0
asan=$(ldd "$PROBE" | sed -n 's/.*=> \(.*libasan[^ ]*\).*/\1/p' | head -n 1)
[ -z "$asan" ] || preload="$asan:$preload"
LD_PRELOAD=$preload UMOCKDEV_DIR=$dir "$PROBE" F2D6 3004 TM4010F-SIM-0001 | tee "$work/probe"
grep -q 'lock=0 scaninfo=0 end=1' "$work/probe" || { echo "FAIL: probe"; exit 1; }

kill -TERM "$pid"
wait "$pid"
pid=""
got=$(od -An -tx1 -v "$work/record.bin" | tr -d ' \n')
case $got in
536c000000000000536900000000000000000000*5375000000000000) ;;
*) echo "FAIL: record $got"; exit 1 ;;
esac
[ ${#got} -eq $(( (8 + 168 + 8) * 2 )) ] || { echo "FAIL: record length ${#got}"; exit 1; }
echo PASS
