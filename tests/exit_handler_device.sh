#!/bin/sh
# The exit-handler host with a device open: a simulated printer answers the
# open's SNMP question on this namespace's own loopback, so that the handle,
# the device list and the registry all hold something when the host's exit
# handler calls sane_tamrik_exit.
#   exit_handler_device.sh SIM HOST LIBRARY COMMUNITY
# Run it inside a network namespace of its own (unshare --net).
set -eu
sim=$1 host=$2 lib=$3 community=$4
ip link set lo up
out=$(mktemp)
"$sim" --bind 127.0.0.1 --port 0 --snmp-port 161 --community "$community" >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$out"' EXIT
i=0
until grep -q "SNMP on" "$out"; do
    i=$((i + 1))
    [ $i -lt 200 ] || { cat "$out"; exit 1; }
    sleep 0.05
done
"$host" "$lib" "$community" socket://127.0.0.1
