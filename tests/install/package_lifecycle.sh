#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The Debian package that package_deb.sh built, installed, removed and purged
# by dpkg on a copy of this machine's root: an overlay whose upper layer is a
# tmpfs, in mount, network and PID namespaces of the test's own, so that
# this machine's system stays as it was. Installing and removing each run
# udev's hwdb trigger, so that the hwdb knows the catalogued USB ids after
# the install and no longer after the removal; neither leaves a directory
# behind nor warns; the purge takes the conffiles, and afterwards nothing of
# the package is left on the root.
#   package_lifecycle.sh PACKAGE_TREE
set -eu
tree=$1
if [ "$(id -u)" -ne 0 ] || ! unshare -m -n -p -f true 2>/dev/null; then
    echo "SKIP: needs root and namespaces"
    exit 77
fi
for tool in dpkg systemd-hwdb; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -f /var/lib/dpkg/info/udev.triggers ] || { echo "SKIP: udev is not installed"; exit 77; }
deb=$(ls "$tree"/libsane-tamrik_*.deb 2>/dev/null) || { echo "FAIL: no package in $tree"; exit 1; }
if dpkg-query -W libsane-tamrik >/dev/null 2>&1; then
    echo "SKIP: libsane-tamrik is installed on this machine"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tamrik-lifecycle.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$deb" "$work/package.deb"

unshare -m -n -p -f sh -eu -c '
    work=$1
    mount --make-rprivate /
    layers=$work/layers
    mkdir "$layers"
    mount -t tmpfs tmpfs "$layers"
    mkdir "$layers/upper" "$layers/work" "$layers/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root"
    root=$layers/root
    mount -t proc proc "$root/proc"
    for d in /run /tmp; do mount -t tmpfs tmpfs "$root$d"; done
    mount --bind /dev "$root/dev"
    cp "$work/package.deb" "$root/tmp/"
    in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
    step() {
        name=$1
        shift
        status=0
        in_root "$@" >"$work/$name.out" 2>&1 || status=$?
        echo "$status" >"$work/$name.status"
        in_root systemd-hwdb query usb:vF2D6p3004 >"$work/$name.hwdb" 2>&1 || true
    }
    step install dpkg -i /tmp/package.deb
    in_root dpkg-query -L libsane-tamrik >"$work/files" 2>&1 || true
    step remove dpkg -r libsane-tamrik
    in_root sh -c "ls -d /etc/sane.d/tamrik.conf /etc/sane.d/dll.d/tamrik" >"$work/conffiles" 2>&1 || true
    step purge dpkg -P libsane-tamrik
    # Every path the package had, as it is after the purge.
    while read -r path; do
        [ -e "$root$path" ] || [ -L "$root$path" ] || continue
        owner=$(in_root dpkg-query -S "$path" 2>/dev/null | head -1) || owner=""
        echo "$path${owner:+ (owned by ${owner%%:*})}"
    done <"$work/files" >"$work/left"
    # What the three steps changed on the root, but the database, logs and
    # caches of dpkg, udev and man-db and what ldconfig rewrites.
    (cd "$layers/upper" && find . ! -type d) | sed "s|^\./|/|" |
        grep -v -e "^/var/lib/dpkg/" -e "^/var/log/" -e "^/var/cache/" -e "^/usr/lib/udev/hwdb.bin\$" \
            -e "^/etc/udev/hwdb.bin\$" -e "^/etc/ld.so.cache\$" >"$work/changed" || true
' lifecycle "$work"

fail() { echo "FAIL: $*"; exit 1; }
for step in install remove purge; do
    sed "s/^/  $step: /" "$work/$step.out"
    [ "$(cat "$work/$step.status")" = 0 ] || fail "dpkg failed to $step the package"
    ! grep -qi 'warning' "$work/$step.out" || fail "dpkg warned on $step"
done
grep -q 'Processing triggers for udev' "$work/install.out" || fail "installing did not trigger udev"
grep -q 'Processing triggers for udev' "$work/remove.out" || fail "removing did not trigger udev"
grep -q '^ *libsane_matched=yes$' "$work/install.hwdb" ||
    { cat "$work/install.hwdb"; fail "after the install the hwdb does not know usb:vF2D6p3004"; }
! grep -q 'libsane_matched' "$work/remove.hwdb" ||
    { cat "$work/remove.hwdb"; fail "after the removal the hwdb still knows usb:vF2D6p3004"; }
[ "$(cat "$work/conffiles")" = "/etc/sane.d/dll.d/tamrik
/etc/sane.d/tamrik.conf" ] || fail "the removal did not keep the conffiles: $(cat "$work/conffiles")"
grep -v ' (owned by ' "$work/left" | grep . && fail "the purge left the package's paths above"
[ ! -s "$work/changed" ] || { cat "$work/changed"; fail "the purge left the files above"; }
echo "the package had $(wc -l <"$work/files") paths; after the purge $(wc -l <"$work/left") are left, each owned by another package"
echo PASS
