#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The exit-handler host with a device open: a simulated printer answers the
# open's SNMP question on this namespace's own loopback, so that the handle,
# the device list and the registry all hold something when the host's exit
# handler calls sane_tamrik_exit.
#   exit_handler_device.sh SIM HOST LIBRARY COMMUNITY [--list]
# With --list the host lists the devices instead of opening one: the printer
# is then a device line of tamrik.conf, which answers at once, while the
# broadcast goes on in the background on a veth of the namespace's own, and
# the exit handler's sane_tamrik_exit must end its thread. Run it inside a
# network namespace of its own (unshare --net).
set -eu
sim=$1 host=$2 lib=$3 community=$4 list=${5:-}
ip link set lo up
[ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ] || { echo "not in a namespace of our own"; exit 1; }
out=$(mktemp)
if [ -n "$list" ]; then
    ip link add eh0 type veth peer name eh0p
    ip addr add 10.77.80.1/24 brd + dev eh0
    ip link set eh0 up
    ip link set eh0p up
    cfg=$(mktemp -d)
    printf 'community %s\ndevice socket://127.0.0.1\n' "$community" >"$cfg/tamrik.conf"
    export SANE_CONFIG_DIR="$cfg" XDG_CACHE_HOME="$cfg/cache"
fi
"$sim" --bind 127.0.0.1 --port 0 --snmp-port 161 --community "$community" >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$out" ${cfg:+"$cfg"}' EXIT
i=0
until grep -q "SNMP on" "$out"; do
    i=$((i + 1))
    [ $i -lt 200 ] || { cat "$out"; exit 1; }
    sleep 0.05
done
"$host" "$lib" "$community" ${list:-socket://127.0.0.1}
