#!/bin/sh
# The main job: builds the backend and drives it through a real SANE front
# end, loaded by the SANE dll meta-backend from the build folder.
#
# The device layers (USB, network, protocol) and the scan path are still
# being built: for now this shows the backend loading, initialising and
# answering. Scanning a simulated device comes with those layers.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target sane-tamrik translations tamrik-sim tamrik-tool

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/cfg/dll.d"
echo tamrik >"$work/cfg/dll.conf"   # the backend alone: no other backend probes anything

# Switch the backend's trace on for this run, unless somebody already has.
own_trigger=""
if [ ! -e /tmp/velkor_sane ] && [ ! -L /tmp/velkor_sane ]; then
    : >/tmp/velkor_sane
    own_trigger=1
fi
trap 'rm -rf "$work"; [ -n "$own_trigger" ] && rm -f /tmp/velkor_sane' EXIT

echo "== the backend through the SANE dll meta-backend (python3-sane)"
# A network namespace of its own, so that nothing can reach this machine's networks.
SANE_CONFIG_DIR="$work/cfg" LD_LIBRARY_PATH="$root/build" \
unshare --net /usr/bin/python3 - <<'PY'
import sane
version = sane.init()
print("sane_init: SANE %d.%d.%d through the dll meta-backend" % version[1:])
dev = "tamrik:usb://F1C4:2001:VK0000000001"
try:
    sane.open(dev)
    print("sane_open(%s): opened" % dev)
except Exception as e:
    print("sane_open(%s): %s" % (dev, e))
sane.exit()
print("sane_exit: done")
PY
if [ -n "$own_trigger" ]; then
    echo "== what the backend wrote to its trace (/tmp/velkor_sane)"
    sed 's/^/   /' /tmp/velkor_sane
fi
echo "== the simulated printer, found and locked through the backend's lower layers"
# tamrik-sim and the backend's discovery share a network namespace made for
# this run: one veth pair, 10.77.50.1/24, nothing else reachable.
unshare --net sh -eu -c '
    ip link set lo up
    ip link add d0 type veth peer name d0p
    ip addr add 10.77.50.1/24 brd 10.77.50.255 dev d0
    ip link set d0 up && ip link set d0p up
    "$1/build/tools/tamrik-sim" --sheets 2 >"$2/sim.out" 2>&1 &
    sim=$!
    trap "kill \$sim 2>/dev/null; wait \$sim 2>/dev/null || true" EXIT
    i=0
    until grep -q "SNMP on" "$2/sim.out"; do
        i=$((i + 1)); [ $i -lt 100 ] || { cat "$2/sim.out"; exit 1; }
        sleep 0.05
    done
    sed "s/^/   /" "$2/sim.out"
    echo "   (network discovery listens for 5 s)"
    "$1/build/tools/tamrik-tool" discover --no-usb | sed "s/^/   /"
    "$1/build/tools/tamrik-tool" status socket://10.77.50.1 | sed "s/^/   /"
' demo "$root" "$work"
echo "== scanning through a front end comes with the SANE handle, its options and the scan path"
