#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# simple-scan and xsane, headless on a virtual X server (xvfb-run), against
# the simulated network printer: each loads the backend through the dll
# meta-backend and lists the printer; simple-scan is recognised as the
# client it is, xsane opens the printer and reads its options and
# parameters. A scan needs a click, which this test does not try. Each front
# end is ended by its pid once the debug log shows that much; the test fails
# when it does not within 60 s. xsane runs as the user nobody: as root it
# waits for an answer to its warning about root. nobody may not enter the
# build folder (a tree in a home of mode 0700), so both load the backend from
# a folder of the test bed (tb_share_backend).
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
for tool in xvfb-run simple-scan xsane setpriv; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

tb_net_start --busy 0 --warmup 0
# What nobody needs: the config folder and a home (the debug log: gui).
chmod 755 "$TB_DIR" "$SANE_CONFIG_DIR"
export HOME="$TB_DIR/home"
mkdir -p "$HOME" "$TB_DIR/run"
chown 65534:65534 "$HOME" "$TB_DIR/run"
tb_share_backend

# log_shows PATTERNS: the debug log holds every line of PATTERNS (fixed
# strings).
log_shows() {
    echo "$1" | while IFS= read -r p; do tb_log | grep -qF -- "$p" || exit 1; done
}

# gui NAME PATTERNS USER CMD...: starts CMD under xvfb-run as USER (root or
# nobody) and waits until the log shows PATTERNS; then ends CMD by its pid,
# and xvfb-run its X server.
gui() {
    name=$1 patterns=$2 user=$3
    shift 3
    as=""
    tb_log_on
    # The backend writes its log only into a file of its own user's.
    [ "$user" = root ] || {
        as="setpriv --reuid=65534 --regid=65534 --clear-groups"
        chown 65534:65534 "$TB_LOG"
    }
    pidfile=$TB_DIR/run/$name.pid
    $as xvfb-run -a -e "$TB_DIR/run/$name.xvfb" sh -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" \
        >"$TB_DIR/$name.out" 2>&1 &
    runner=$!
    i=0
    until log_shows "$patterns"; do
        i=$((i + 1))
        if [ $i -ge 600 ] || ! kill -0 "$runner" 2>/dev/null; then
            cat "$TB_DIR/$name.out" "$TB_DIR/run/$name.xvfb" 2>/dev/null || true
            tb_log | grep -v control_option | tail -20
            tb_fail "$name: the log does not show: $patterns"
        fi
        sleep 0.1
    done
    kill -TERM "$(cat "$pidfile")"
    wait "$runner" 2>/dev/null || true
    echo "$name: ok"
}

gui simple-scan "Current process is Simple-Scan style!
[0]productName:$TB_NET_URI
Return after attach_devices, total=1" root simple-scan

gui xsane "Run into sane_open, devicename:$TB_NET_URI
Exit sane_open
Run into sane_get_parameters" nobody xsane "tamrik:$TB_NET_URI"
echo PASS
