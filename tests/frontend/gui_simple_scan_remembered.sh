#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# simple-scan shows a printer it has seen before at once. Its first start on
# this (new) machine waits for the broadcast's answers (until they have
# stopped for a moment after its last copy, not for the whole listening)
# and lists the simulated network printer, which the backend then
# remembers; at its second start the backend asks the remembered printer by
# unicast and simple-scan shows it within a second of starting, as the
# timestamps of its own log (simple-scan -d) say.
# Screenshots and logs are kept in build/tests/desktop/gui_simple_scan_remembered.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
. "$(dirname "$0")/desktop.sh"
command -v simple-scan >/dev/null || { echo "SKIP: simple-scan is not installed"; exit 77; }

# shown NAME: the seconds after its start at which simple-scan's log NAME
# first names the printer (its lines begin "[+SECONDSs]").
shown() {
    sed -n "s/^\[+\([0-9.]*\)s\].*Device: name=\"tamrik:$(echo "$TB_NET_URI" | sed 's,/,\\/,g')\".*/\1/p" \
        "$DS_OUT/$1.log" | head -n 1
}

# start NAME: simple-scan -d, until its log names the printer and its window
# is there; its pid in DS_PID.
start() {
    ds_run "$1" root simple-scan -d
    ds_window "Document Scanner"
    ds_wait_fe_log "$1" "Device: name=\"tamrik:$TB_NET_URI\""
}

ds_net_start
ds_start

start first-start
first=$(shown first-start)
ds_shot first-start >/dev/null
ds_stop "$DS_PID"
[ -s "$XDG_CACHE_HOME/tamrik/printers" ] || ds_fail "the printer was not remembered"
grep -q "^$TB_NET_ADDR	" "$XDG_CACHE_HOME/tamrik/printers" || ds_fail "the cache lacks $TB_NET_ADDR"

start second-start
second=$(shown second-start)
ds_shot second-start >/dev/null
ds_note "simple-scan shows the printer ${first}s after its first start, ${second}s after its second"
[ -n "$first" ] && [ -n "$second" ] || ds_fail "no timestamp of the printer in simple-scan's log"
awk -v f="$first" 'BEGIN { exit !(f > 1) }' || ds_fail "the first start did not wait for the broadcast (${first}s)"
awk -v f="$first" 'BEGIN { exit !(f < 4) }' || ds_fail "the first start waited out the broadcast (${first}s)"
awk -v s="$second" 'BEGIN { exit !(s < 1) }' || ds_fail "the remembered printer took ${second}s"
ds_stop "$DS_PID"
echo PASS
