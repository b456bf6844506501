#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The main job: a real scan. Installs what the demo needs when it is missing
# (as root; the build tools, the libraries and scanimage), builds the backend
# and the device simulator in build-demo, then, inside a network namespace
# made for the run (nothing there reaches this machine's networks), starts a
# simulated network printer and lets scanimage, through the SANE dll
# meta-backend with a private config folder, list the devices and scan one A4
# page in colour at 200 dpi to a PNG in the current folder.
#
#   sh scripts/demo.sh            the A4 page: ./tamrik-demo-a4.png
#   sh scripts/demo.sh --feeder   also a batch of the three sheets in the
#                                 feeder, each with its number drawn on it:
#                                 ./tamrik-demo-sheet1.png .. 3
#
# Runs as root, or as another user where the system allows unprivileged user
# namespaces (unshare -r). The backend's fixed paths in /tmp (the page file,
# the debug-log trigger), the config folder, the home and the printer cache
# of the run are its own, in a /tmp of the run's own: the run leaves nothing
# behind but the PNGs and the build folder, and the printer it found is not
# remembered by your own listings.
#
# TAMRIK_DEMO_BUILD=DIR takes the backend and the simulator from DIR, a
# build folder that holds them already, and neither installs nor builds
# (for the tests).
set -eu

feeder=""
case ${1:-} in
"") ;;
--feeder) feeder=1 ;;
*) echo "usage: sh scripts/demo.sh [--feeder]" >&2; exit 2 ;;
esac

here=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -n "${TAMRIK_DEMO_BUILD:-}" ]; then
    build=$(cd "$TAMRIK_DEMO_BUILD" && pwd)
else
    build=$root/build-demo
    sh scripts/setup.sh demo
    cmake -S . -B "$build" -G Ninja -DTAMRIK_TESTS=OFF -DTAMRIK_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target sane-tamrik translations tamrik-sim
fi

# Namespaces: as root directly; otherwise in a user namespace of our own.
if [ "$(id -u)" -eq 0 ]; then
    enter="unshare --net --mount"
elif unshare --user --map-root-user --net --mount true 2>/dev/null; then
    enter="unshare --user --map-root-user --net --mount"
else
    echo "demo: needs root, or unprivileged user namespaces (unshare -r) on this system" >&2
    exit 1
fi

# shellcheck disable=SC2016
$enter sh -eu -c '
    root=$1 build=$2 here=$3 feeder=$4
    # A network of the run alone: loopback and one veth pair, 10.77.50.1/24.
    ip link set lo up
    ip link add d0 type veth peer name d0p
    ip addr add 10.77.50.1/24 brd 10.77.50.255 dev d0
    ip link set d0 up
    ip link set d0p up
    # A /tmp of the run alone; the sources, the build and the output folder
    # stay in sight where they lie in /tmp.
    . "$root/tests/private_tmp_mount.sh"
    private_tmp_mount "$root" "$build" "$here"
    work=$(mktemp -d /tmp/tamrik-demo.XXXXXX)
    mkdir -p "$work/cfg/dll.d" "$work/home"
    echo tamrik >"$work/cfg/dll.conf"   # the backend alone: no other backend probes anything
    export SANE_CONFIG_DIR="$work/cfg" LD_LIBRARY_PATH="$build"
    # The printers this run finds are remembered here, not in your cache.
    export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache"

    echo "== a simulated Tamrik TM-4010f printer at 10.77.50.1, three sheets in its feeder"
    "$build/tools/tamrik-sim" --bind 0.0.0.0 --busy 0 --warmup 0 --sheets 3 --mark-sheets \
        >"$work/sim.out" 2>&1 &
    sim=$!
    trap "kill \$sim 2>/dev/null; wait \$sim 2>/dev/null || true; rm -rf \"$work\"" EXIT
    i=0
    until grep -q "SNMP on" "$work/sim.out"; do
        i=$((i + 1)); [ $i -lt 100 ] || { cat "$work/sim.out"; exit 1; }
        sleep 0.05
    done
    sed "s/^/   /" "$work/sim.out"

    # seconds since START (date +%s%N), to a tenth
    since() { echo "$1 $(date +%s%N)" | awk "{ printf \"%.1f\", (\$2 - \$1) / 1e9 }"; }
    echo "== scanimage -L: the first listing waits for the answers to the broadcast"
    started=$(date +%s%N)
    scanimage -L | sed "s/^/   /"
    echo "   listed in $(since "$started") s"
    echo "== scanimage -L again: the remembered printer is asked first"
    started=$(date +%s%N)
    scanimage -L | sed "s/^/   /"
    echo "   listed in $(since "$started") s"

    cd "$here"
    device=tamrik:socket://10.77.50.1
    echo "== scanimage -d $device: A4, colour, 200 dpi"
    scanimage -d "$device" --mode Color --resolution 200 -x 210 -y 297 \
        --format=png -o tamrik-demo-a4.png
    echo "   the page: $here/tamrik-demo-a4.png (1653 x 2338 pixels, the simulator'"'"'s test chart)"

    if [ -n "$feeder" ]; then
        echo "== scanimage --batch from the feeder: A4, gray, 200 dpi"
        scanimage -d "$device" --source "Automatic Document Feeder" --mode Gray \
            --resolution 200 -x 210 -y 297 --format=png \
            --batch=tamrik-demo-sheet%d.png 2>&1 | sed "s/^/   /"
        echo "   the sheets: $here/tamrik-demo-sheet1.png .. $here/tamrik-demo-sheet3.png"
        echo "   (the chart, each sheet with its number at the top)"
    fi
' demo "$root" "$build" "$here" "$feeder"
