#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# scanimage -L with the network printer remembered in the printer cache,
# against the listing without the cache (the same build with `cache off` in
# tamrik.conf: every listing waits for the broadcast) and, when given,
# against another build of the backend (an older one, say), with one and
# with three network interfaces.
#
#   sh bench/bench_listing.sh BUILD_DIR [RUNS] [OTHER_BUILD_DIR]   (RUNS: 3)
#
# Medians of RUNS runs each, the kinds taking turns; the ratios are to the
# remembered listing of the same run. Runs inside the front-end test bed
# (tests/frontend/testbed.sh: private network, mount and PID namespaces;
# needs root); the printer is the simulator at 10.77.60.1, the two further
# interfaces are veth pairs of the namespace with nobody on them.
set -eu
BUILD_DIR=$1
RUNS=${2:-3}
OTHER=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/frontend/testbed.sh"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now_us() { echo $(($(date +%s%N) / 1000)); }

cfg_on=$SANE_CONFIG_DIR
cfg_off=$TB_DIR/cfg-off
mkdir -p "$cfg_off/dll.d"
cp "$cfg_on/dll.conf" "$cfg_off/"
echo "cache off" >"$cfg_off/tamrik.conf"

# listed KIND OUT: one scanimage -L of KIND (remembered, off, other), its
# microseconds appended to OUT; it must list the printer.
listed() {
    case $1 in
    remembered) cfg=$cfg_on lib=$BUILD_DIR ;;
    off) cfg=$cfg_off lib=$BUILD_DIR ;;
    other) cfg=$cfg_on lib=$OTHER ;;
    esac
    t0=$(now_us)
    SANE_CONFIG_DIR=$cfg LD_LIBRARY_PATH=$lib tb_run scanimage -L >"$TB_DIR/list" 2>&1 ||
        { cat "$TB_DIR/list"; tb_fail "scanimage -L ($1)"; }
    echo "$(($(now_us) - t0))" >>"$2"
    grep -q "tamrik:$TB_NET_URI" "$TB_DIR/list" || { cat "$TB_DIR/list"; tb_fail "not listed ($1)"; }
}

tb_net_start --busy 0 --warmup 0
# The first listing remembers the printer (not measured).
listed remembered /dev/null
kinds="remembered off"
[ -z "$OTHER" ] || kinds="$kinds other"

echo "scanimage -L, $RUNS runs each (medians, ms); ratios to the remembered listing"
printf '%-11s %11s %11s %7s' interfaces remembered "cache off" ratio
[ -z "$OTHER" ] || printf ' %11s %7s' other ratio
echo
for interfaces in 1 3; do
    if [ "$interfaces" = 3 ]; then
        for n in 1 2; do
            ip link add "bl$n" type veth peer name "bl${n}p"
            ip addr add "10.77.6$n.1/24" brd + dev "bl$n"
            ip link set "bl$n" up
            ip link set "bl${n}p" up
        done
    fi
    for k in $kinds; do : >"$TB_DIR/t.$k"; done
    i=0
    while [ $i -lt "$RUNS" ]; do
        for k in $kinds; do listed "$k" "$TB_DIR/t.$k"; done
        i=$((i + 1))
    done
    rem=$(median <"$TB_DIR/t.remembered")
    off=$(median <"$TB_DIR/t.off")
    line=$(awk -v n="$interfaces" -v r="$rem" -v o="$off" \
        'BEGIN { printf "%-11s %11.0f %11.0f %6.1fx", n, r / 1000, o / 1000, o / r }')
    if [ -n "$OTHER" ]; then
        oth=$(median <"$TB_DIR/t.other")
        line="$line$(awk -v r="$rem" -v o="$oth" 'BEGIN { printf " %11.0f %6.1fx", o / 1000, o / r }')"
    fi
    echo "$line"
done
