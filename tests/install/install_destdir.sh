#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# cmake --install into a DESTDIR puts every file where SANE, udev, AppStream
# and man look for it, and nothing else: the backend with its .so.1 name, its
# dll.d entry, the commented tamrik.conf, the translations, the udev rules and
# hwdb, the AppStream metadata, the manual pages (which render without a
# warning) and tamrik-tool, which finds the installed backend by itself.
#   install_destdir.sh BUILD_DIR BINDIR LIBDIR SYSCONFDIR LOCALEDIR MANDIR UDEVDIR DATAROOTDIR
# (the folders as full paths of the configured prefix)
set -eu
build=$1
bindir=$2 libdir=$3 sysconfdir=$4 localedir=$5 mandir=$6 udevdir=$7 datarootdir=$8
work=$(mktemp -d "${TMPDIR:-/tmp}/tamrik-destdir.XXXXXX")
trap 'rm -rf "$work"' EXIT
dest=$work/root
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$dest cmake --install "$build" >"$work/log" 2>&1 || { cat "$work/log"; fail "install"; }

# Every file and link, with its mode; nothing more.
cat >"$work/expected" <<EOF
-rwxr-xr-x $bindir/tamrik-tool
lrwxrwxrwx $libdir/sane/libsane-tamrik.so.1 -> libsane-tamrik.so.1.0.0
-rw-r--r-- $libdir/sane/libsane-tamrik.so.1.0.0
-rw-r--r-- $sysconfdir/sane.d/dll.d/tamrik
-rw-r--r-- $sysconfdir/sane.d/tamrik.conf
-rw-r--r-- $localedir/de/LC_MESSAGES/sane_tamrik_drv.mo
-rw-r--r-- $localedir/fr/LC_MESSAGES/sane_tamrik_drv.mo
-rw-r--r-- $mandir/man1/tamrik-tool.1.gz
-rw-r--r-- $mandir/man5/sane-tamrik.5.gz
-rw-r--r-- $udevdir/hwdb.d/60-libsane-tamrik.hwdb
-rw-r--r-- $udevdir/rules.d/60-libsane-tamrik.rules
-rw-r--r-- $datarootdir/metainfo/tamrik.libsane_tamrik.metainfo.xml
EOF
(cd "$dest" && find . ! -type d ! -type l -printf '%M /%P\n' && find . -type l -printf '%M /%P -> %l\n') |
    sort >"$work/got"
sort "$work/expected" | diff -u - "$work/got" || fail "installed files differ from the list"
if find "$dest" -perm -0002 ! -type l | grep .; then fail "world-writable files"; fi

in_dest() { printf '%s%s' "$dest" "$1"; }
[ "$(cat "$(in_dest "$sysconfdir/sane.d/dll.d/tamrik")")" = tamrik ] || fail "dll.d entry"
# tamrik.conf documents its keys and sets none.
conf=$(in_dest "$sysconfdir/sane.d/tamrik.conf")
grep -q '^#community ' "$conf" || fail "tamrik.conf does not show the community key"
grep -q '^#device socket://' "$conf" || fail "tamrik.conf does not show the device key"
if grep -v '^#' "$conf" | grep -q '[^[:space:]]'; then fail "tamrik.conf sets a value"; fi
for f in $udevdir/rules.d/60-libsane-tamrik.rules $udevdir/hwdb.d/60-libsane-tamrik.hwdb \
    $datarootdir/metainfo/tamrik.libsane_tamrik.metainfo.xml; do
    cmp -s "$(in_dest "$f")" "$build/share/$(basename "$f")" || fail "$f is not the generated one"
done
for page in man1/tamrik-tool.1 man5/sane-tamrik.5; do
    gzip -dc "$(in_dest "$mandir/$page.gz")" >"$work/page"
    warnings=$(groff -t -man -Tutf8 -ww -z "$work/page" 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
    MANWIDTH=80 man -l "$work/page" >/dev/null 2>"$work/man.err" || fail "$page: $(cat "$work/man.err")"
done

# The installed tool runs without any library path and takes the installed
# backend.
tool=$(in_dest "$bindir/tamrik-tool")
env -u LD_LIBRARY_PATH "$tool" --help | grep -q '^usage: tamrik-tool' || fail "installed tool does not run"
loaded=$(env -u LD_LIBRARY_PATH ldd "$tool" | sed -n 's/.*libsane-tamrik\.so\.1 => \([^ ]*\).*/\1/p')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$(in_dest "$libdir/sane/libsane-tamrik.so.1")")" ] ||
    fail "installed tool does not load the installed backend but '$loaded'"
echo PASS
