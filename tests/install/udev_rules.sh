#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The generated udev rules as udev itself applies them: `udevadm test` runs
# them, alone, on USB devices that umockdev makes up. A catalogued device
# gets libsane_matched, the group scanner with mode 0664 and the uaccess tag;
# any other device, an interface, and a removal get nothing.
#
# udevadm test writes its database under /run and links under /dev: it runs
# in a mount namespace of its own with empty tmpfs folders on /run, /dev and
# the rules folders, and in a network namespace of its own, so that nothing
# of this machine is touched.
#   udev_rules.sh RULES_FILE
set -eu
rules=$1
if [ "$(id -u)" -ne 0 ] || ! command -v udevadm >/dev/null || ! command -v umockdev-run >/dev/null ||
    ! unshare -m -n true 2>/dev/null; then
    echo "SKIP: needs root, udevadm, umockdev-run and namespaces"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tamrik-udev.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$rules" "$work/60-libsane-tamrik.rules"

usb=/devices/pci0000:00/0000:00:14.0/usb1
# device DEVNUM VID PID: a USB device node on port DEVNUM of bus 1
device() {
    cat <<EOF
P: $usb/1-$1
N: bus/usb/001/00$1
E: DEVNAME=/dev/bus/usb/001/00$1
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
E: PRODUCT=$2/$3/100
E: MAJOR=189
E: MINOR=$1
A: idVendor=$2
A: idProduct=$3
A: dev=189:$1

EOF
}
{
    device 2 f1c4 2001 # the catalogue's first row
    device 3 f2d6 3015 # its last row
    device 4 f3e8 0101 # a listed vendor's model without a row
    device 5 f1c4 3004 # a Tamrik product id under the Velkor vendor id
    cat <<EOF
P: $usb/1-2/1-2:1.1
E: DEVTYPE=usb_interface
E: SUBSYSTEM=usb
A: bInterfaceClass=ff

P: $usb
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
A: idVendor=1d6b
A: idProduct=0002
EOF
} >"$work/devices.umockdev"

# CASE: ACTION SYSPATH EXPECTED (matched or nothing)
cat >"$work/cases" <<EOF
add $usb/1-2 matched
add $usb/1-3 matched
add $usb/1-4 nothing
add $usb/1-5 nothing
add $usb/1-2/1-2:1.1 nothing
remove $usb/1-2 nothing
EOF

gid=$(getent group scanner | cut -d: -f3) || { echo "SKIP: no group scanner here (sane-utils makes it)"; exit 77; }
unshare -m -n sh -eu -c '
    work=$1
    mount --make-rprivate /
    for d in /run /dev /etc/udev /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do
        [ ! -d "$d" ] || mount -t tmpfs tmpfs "$d"
    done
    mkdir -p /etc/udev/rules.d
    cp "$work/60-libsane-tamrik.rules" /etc/udev/rules.d/
    n=0
    while read -r action syspath expected; do
        n=$((n + 1))
        rm -rf /run/udev # each case without the database of the one before
        umockdev-run -d "$work/devices.umockdev" -- \
            udevadm test --action="$action" "/sys$syspath" >"$work/out.$n" 2>&1 || true
    done <"$work/cases"
' udev "$work"

fail() { echo "FAIL: $*"; exit 1; }
n=0
while read -r action syspath expected; do
    n=$((n + 1))
    out=$work/out.$n
    grep -q 'Reading rules file: /etc/udev/rules.d/60-libsane-tamrik.rules' "$out" ||
        { cat "$out"; fail "udevadm did not read the rules"; }
    if grep -q '60-libsane-tamrik.rules:[0-9]* [A-Z].*\(nvalid\|rror\|gnoring\|nknown\)' "$out"; then
        cat "$out"; fail "udev found fault with the rules"
    fi
    got=$(grep -E '^libsane_matched=|^TAGS=|60-libsane-tamrik\.rules:[0-9]+ (MODE|GROUP) ' "$out" |
        sed 's/.*\.rules:[0-9]* //' | LC_ALL=C sort | tr '\n' ' ')
    case $expected in
    matched) want="GROUP $gid MODE 0664 TAGS=:uaccess: libsane_matched=yes " ;;
    *) want="" ;;
    esac
    [ "$got" = "$want" ] || { cat "$out"; fail "$action $syspath: got '$got', want '$want'"; }
    echo "ok: $action $syspath: ${expected}"
done <"$work/cases"
echo PASS
