# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# A test bed for real SANE front ends against the backend in a build folder,
# with simulated printers to find, open and scan: one network printer
# (tamrik-sim: scan channel on TCP 53010, SNMP agent on UDP 161) and one USB
# printer (tamrik-sim-usb --usb, an emulated USB device that front ends reach
# through umockdev's preload).
#
# Use, in a test script run as `sh SCRIPT BUILD_DIR [ARGS...]`:
#
#     BUILD_DIR=$1
#     . "$(dirname "$0")/testbed.sh"     # from here on inside the test bed
#     tb_net_start --sheets 3             # flags go to tamrik-sim
#     tb_usb_start                        # flags go to tamrik-sim-usb
#     tb_log_on                           # the backend's debug log, to $TB_LOG
#     tb_run scanimage -d "tamrik:$TB_NET_URI" -A >"$TB_DIR/out"
#     tb_net_stop                         # its --record file is complete now
#
# Sourcing it runs the calling script again (same arguments) in new network,
# mount and PID namespaces, where /tmp is a tmpfs of its own: the backend's
# fixed paths (/tmp/velkor_sane, /tmp/tmpscan.jpg), the umockdev test bed and
# the config folder are private to the run, and nothing can reach this
# machine's networks. A source tree or BUILD_DIR under /tmp stays in sight
# at its own path. Every process started is ended by its pid at exit, and
# the kernel ends whatever is left in the PID namespace when the script ends.
# Without root (no namespaces) the script exits 77, which ctest counts as
# skipped when the test has SKIP_RETURN_CODE 77.
#
# What is set for the script:
#   TB_DIR           a scratch folder (in the private /tmp)
#   TB_NET_ADDR      the network printer's address, 10.77.60.1 (a veth in the
#                    namespace; network discovery finds it by broadcast)
#   TB_NET_URI       its device name, socket://10.77.60.1
#   TB_NET_RECORD    what it received on the scan channel, once stopped
#   TB_REMOTE_ADDR   the address of the printer on another subnet, 10.77.66.1
#   TB_REMOTE_URI    its device name, socket://10.77.66.1
#   TB_USB_URI       the USB printer's device name, usb://F2D6:3004:SERIAL
#   TB_USB_RECORD    what it received on its bulk OUT endpoint, once stopped
#   TB_LOG           the debug log file (/tmp/velkor_sane)
#   SANE_CONFIG_DIR  a config folder whose dll.conf names tamrik alone
#   XDG_CACHE_HOME   the cache folder, $TB_DIR/cache: the printers that the
#                    listings remember are the run's alone
#   LD_LIBRARY_PATH  BUILD_DIR, where the dll meta-backend finds the library
# tb_run adds LD_PRELOAD (the sanitizer runtime first in an ASan build, then
# the umockdev preload once a USB printer runs) and UMOCKDEV_DIR.
#
# Functions:
#   tb_net_start [FLAGS]  start the network printer (tamrik-sim FLAGS)
#   tb_usb_start [FLAGS]  start the USB printer (tamrik-sim-usb FLAGS; its
#                         serial is TM4010F-USB-0001 unless FLAGS give one)
#   tb_remote_start [FLAGS]  start a network printer on another subnet
#                         (tamrik-sim FLAGS; serial TM4010F-REMOTE-0001 unless
#                         FLAGS give one): in a network namespace of its own
#                         at 10.77.66.1/24, behind a router namespace that
#                         joins this run's network as 10.77.60.254 and
#                         forwards between the two. The broadcast on this
#                         run's network does not reach it; unicast does.
#   tb_net_stop, tb_usb_stop  end a printer (SIGTERM; it writes its record)
#   tb_saned_start [FLAGS]  saned on 127.0.0.1:6566 serving the backend alone
#                         to 127.0.0.1 (saned FLAGS, its log in
#                         $TB_DIR/saned.log); TB_NET_CLIENT_CFG is a config
#                         folder for clients that names the net backend alone
#   tb_run CMD [ARGS]     run a front end in the test bed's environment
#   tb_log_on             create the debug-log trigger; tb_log prints the log
#   tb_share_backend      for front ends run as another user, who may not
#                         enter BUILD_DIR (a tree in a home of mode 0700):
#                         binds the built library into $TB_DIR/lib, a folder
#                         that every user may enter, and points
#                         LD_LIBRARY_PATH there
#   tb_fail MESSAGE       print FAIL: MESSAGE and exit 1

if [ -z "${TB_INSIDE:-}" ]; then
    if [ "$(id -u)" != 0 ] || ! unshare --net --mount --pid --fork true 2>/dev/null; then
        echo "SKIP: the front-end test bed needs root for its namespaces"
        exit 77
    fi
    TB_OUTER_NETNS=$(readlink /proc/self/ns/net)
    export TB_OUTER_NETNS
    TB_INSIDE=1 exec unshare --net --mount --pid --fork --kill-child --mount-proc \
        sh "$0" "$@"
fi

set -eu

tb_fail() {
    echo "FAIL: $*"
    exit 1
}

# The source tree (the first folder above the script's that holds
# tests/private_tmp_mount.sh) and the build folder stay in sight where they
# lie in /tmp.
tb_src=$(cd "$(dirname "$0")" && pwd)
while [ ! -f "$tb_src/tests/private_tmp_mount.sh" ]; do
    [ "$tb_src" != / ] || tb_fail "no source tree above $0"
    tb_src=$(dirname "$tb_src")
done
. "$tb_src/tests/private_tmp_mount.sh"
private_tmp_mount "$tb_src" "$BUILD_DIR" || tb_fail "no private /tmp"
export TMPDIR=/tmp
TB_DIR=$(mktemp -d /tmp/testbed.XXXXXX)

ip link set lo up
ip link add tb0 type veth peer name tb0p
ip addr add 10.77.60.1/24 brd 10.77.60.255 dev tb0
ip link set tb0 up
ip link set tb0p up
# The namespace is this run's own, not the one it started in.
[ "$(readlink /proc/self/ns/net)" != "$TB_OUTER_NETNS" ] || tb_fail "not in a network namespace of our own"
# USB devices of this machine stay out of sight; the emulated one is reached
# through the umockdev preload, which has a /sys and /dev of its own.
for d in /sys/bus/usb /dev/bus/usb; do
    [ ! -d "$d" ] || mount -t tmpfs tmpfs "$d"
done

TB_NET_ADDR=10.77.60.1
TB_NET_URI="socket://$TB_NET_ADDR"
TB_NET_RECORD="$TB_DIR/net-record.bin"
TB_USB_RECORD="$TB_DIR/usb-record.bin"
TB_USB_URI=""
TB_REMOTE_ADDR=10.77.66.1
TB_REMOTE_URI="socket://$TB_REMOTE_ADDR"
TB_LOG=/tmp/velkor_sane
tb_net_pid=""
tb_saned_shell=""
tb_usb_pid=""
tb_remote_pid=""
tb_router_ns=""
tb_remote_ns=""
tb_umockdev_dir=""

mkdir -p "$TB_DIR/cfg/dll.d"
echo tamrik >"$TB_DIR/cfg/dll.conf"
export SANE_CONFIG_DIR="$TB_DIR/cfg"
export XDG_CACHE_HOME="$TB_DIR/cache"
export LD_LIBRARY_PATH="$BUILD_DIR"

# A backend built with AddressSanitizer needs the runtime loaded first, before
# any other preload.
tb_asan=""
if ldd "$BUILD_DIR/libsane-tamrik.so.1" | grep -q libasan; then
    tb_asan=$(gcc -print-file-name=libasan.so)
    export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
fi

tb_stop_pid() {
    [ -n "$1" ] || return 0
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

tb_cleanup() {
    [ -s "$TB_DIR/saned.pid" ] && kill -TERM "$(cat "$TB_DIR/saned.pid")" 2>/dev/null || true
    tb_stop_pid "$tb_saned_shell"
    tb_stop_pid "$tb_net_pid"
    tb_stop_pid "$tb_usb_pid"
    tb_stop_pid "$tb_remote_pid"
    tb_stop_pid "$tb_router_ns"
    tb_stop_pid "$tb_remote_ns"
}
trap tb_cleanup EXIT

# tb_wait_line FILE PATTERN: waits up to 5 s for a start line.
tb_wait_line() {
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -lt 100 ] || { cat "$1"; tb_fail "no start line in $1"; }
        sleep 0.05
    done
}

tb_net_start() {
    "$BUILD_DIR/tools/tamrik-sim" --bind 0.0.0.0 --record "$TB_NET_RECORD" "$@" \
        >"$TB_DIR/net-sim.out" 2>&1 &
    tb_net_pid=$!
    tb_wait_line "$TB_DIR/net-sim.out" 'SNMP on\|scan channel on'
}

tb_usb_start() {
    case " $* " in
    *" --serial "*) set -- "$@" ;;
    *) set -- --serial TM4010F-USB-0001 "$@" ;;
    esac
    "$BUILD_DIR/tests/tamrik-sim-usb" --usb --no-tcp --no-snmp --record "$TB_USB_RECORD" "$@" \
        >"$TB_DIR/usb-sim.out" 2>&1 &
    tb_usb_pid=$!
    # The start line may be seen while it is still being written: read it
    # again until it names a test bed that exists.
    i=0
    while :; do
        TB_USB_URI=$(sed -n 's/.*USB device \(usb:[^ ]*\) in .*/\1/p' "$TB_DIR/usb-sim.out" | head -n 1)
        tb_umockdev_dir=$(sed -n 's/.*UMOCKDEV_DIR=\(.*\)$/\1/p' "$TB_DIR/usb-sim.out" | head -n 1)
        [ -n "$TB_USB_URI" ] && [ -n "$tb_umockdev_dir" ] && [ -d "$tb_umockdev_dir" ] && break
        i=$((i + 1))
        [ $i -lt 200 ] || { cat "$TB_DIR/usb-sim.out"; tb_fail "no umockdev test bed"; }
        kill -0 "$tb_usb_pid" 2>/dev/null || { cat "$TB_DIR/usb-sim.out"; tb_fail "the USB printer ended"; }
        sleep 0.05
    done
}

# tb_netns_start VAR: starts a process that holds a network namespace of its
# own (loopback up) and puts its pid into VAR once the namespace is made.
tb_netns_start() {
    unshare --net sh -c 'ip link set lo up && exec sleep 100000' </dev/null >/dev/null 2>&1 &
    tb_holder=$!
    eval "$1=\$tb_holder"
    i=0
    while [ "$(readlink "/proc/$tb_holder/ns/net" 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ] ||
        ! nsenter -t "$tb_holder" -n ip link show lo 2>/dev/null | grep -q ',UP'; do
        i=$((i + 1))
        [ $i -lt 250 ] || tb_fail "no network namespace for $1"
        sleep 0.02
    done
}

tb_remote_start() {
    case " $* " in
    *" --serial "*) set -- "$@" ;;
    *) set -- --serial TM4010F-REMOTE-0001 "$@" ;;
    esac
    tb_netns_start tb_router_ns
    tb_netns_start tb_remote_ns
    # The router takes the far end of this run's network; a second pair
    # joins it to the printer's subnet.
    ip link set tb0p netns "$tb_router_ns"
    ip link add tb2r type veth peer name tb2p
    ip link set tb2r netns "$tb_router_ns"
    ip link set tb2p netns "$tb_remote_ns"
    nsenter -t "$tb_router_ns" -n sh -ec '
        ip addr add 10.77.60.254/24 brd 10.77.60.255 dev tb0p
        ip link set tb0p up
        ip addr add 10.77.66.254/24 brd 10.77.66.255 dev tb2r
        ip link set tb2r up
        echo 1 >/proc/sys/net/ipv4/ip_forward' || tb_fail "router"
    nsenter -t "$tb_remote_ns" -n sh -ec '
        ip addr add '"$TB_REMOTE_ADDR"'/24 brd 10.77.66.255 dev tb2p
        ip link set tb2p up
        ip route add default via 10.77.66.254' || tb_fail "remote network"
    ip route add 10.77.66.0/24 via 10.77.60.254 || tb_fail "route to the remote network"
    nsenter -t "$tb_remote_ns" -n "$BUILD_DIR/tools/tamrik-sim" --bind 0.0.0.0 "$@" \
        >"$TB_DIR/remote-sim.out" 2>&1 &
    tb_remote_pid=$!
    tb_wait_line "$TB_DIR/remote-sim.out" 'SNMP on\|scan channel on'
}

tb_net_stop() {
    tb_stop_pid "$tb_net_pid"
    tb_net_pid=""
}

tb_usb_stop() {
    tb_stop_pid "$tb_usb_pid"
    tb_usb_pid=""
}

tb_run() {
    tb_preload="$tb_asan"
    if [ -n "$tb_umockdev_dir" ]; then
        tb_preload="${tb_preload:+$tb_preload:}libumockdev-preload.so.0"
    fi
    LD_PRELOAD="$tb_preload" UMOCKDEV_DIR="$tb_umockdev_dir" "$@"
}

tb_saned_start() {
    tb_saned_cfg="$TB_DIR/saned-cfg"
    mkdir -p "$tb_saned_cfg/dll.d"
    echo tamrik >"$tb_saned_cfg/dll.conf"
    echo 127.0.0.1 >"$tb_saned_cfg/saned.conf"
    TB_NET_CLIENT_CFG="$TB_DIR/client-cfg"
    mkdir -p "$TB_NET_CLIENT_CFG/dll.d"
    echo net >"$TB_NET_CLIENT_CFG/dll.conf"
    printf 'connect_timeout = 3\n127.0.0.1\n' >"$TB_NET_CLIENT_CFG/net.conf"
    SANE_CONFIG_DIR=$tb_saned_cfg tb_run sh -c 'echo $$ >"$0"; exec saned "$@"' \
        "$TB_DIR/saned.pid" -l -e -b 127.0.0.1 -p 6566 "$@" >"$TB_DIR/saned.log" 2>&1 &
    tb_saned_shell=$!
    i=0
    until ss -Hltn 'sport = :6566' | grep -q 6566; do
        i=$((i + 1))
        [ $i -lt 100 ] || { cat "$TB_DIR/saned.log"; tb_fail "saned does not listen"; }
        sleep 0.05
    done
}

tb_log_on() {
    : >"$TB_LOG"
    chmod 644 "$TB_LOG" # whatever the umask: the backend refuses a log others may write
}

tb_log() {
    cat "$TB_LOG"
}

# The very file the build made, bound in the test bed's mount namespace
# alone; BUILD_DIR and its parents keep their modes.
tb_share_backend() {
    mkdir -p "$TB_DIR/lib"
    chmod 755 "$TB_DIR" "$TB_DIR/lib"
    : >"$TB_DIR/lib/libsane-tamrik.so.1"
    mount --bind "$BUILD_DIR/libsane-tamrik.so.1" "$TB_DIR/lib/libsane-tamrik.so.1" ||
        tb_fail "cannot bind the backend into $TB_DIR/lib"
    export LD_LIBRARY_PATH="$TB_DIR/lib"
}
