#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# lintian on the Debian package that package_deb.sh built: no error, and no
# warning or informational tag (hardening, stripping, ...) but the ones
# listed here with the reason they stay; pedantic tags are printed.
#   package_lintian.sh PACKAGE_TREE
set -eu
tree=$1
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed"; exit 77; }
deb=$(ls "$tree"/libsane-tamrik_*.deb 2>/dev/null) || { echo "FAIL: no package in $tree"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tamrik-lintian.XXXXXX")
trap 'rm -rf "$work"' EXIT

# TAG: why it stays
cat >"$work/accepted" <<'LIST'
initial-upload-closes-no-bugs: a first upload to Debian closes the bug that announced the intent to package it; there is none yet
LIST

echo "lintian $(lintian --version | sed 's/^Lintian v//') on $(basename "$deb"):"
status=0
lintian --display-info --pedantic --tag-display-limit 0 "$deb" >"$work/out" 2>"$work/err" || status=$?
cat "$work/out"
grep -v 'running with root privileges' "$work/err" || true
fail=0
while read -r kind _ tag _; do
    case $kind in
    E:) echo "FAIL: error $tag"; fail=1 ;;
    W: | I:) grep -q "^$tag:" "$work/accepted" || { echo "FAIL: $kind $tag"; fail=1; } ;;
    esac
done <"$work/out"
if [ $fail -eq 0 ] && [ $status -ne 0 ] && ! grep -q '^[EWI]:' "$work/out"; then
    echo "FAIL: lintian exited with $status"; fail=1
fi
[ $fail -eq 0 ] || exit 1
echo "tags that stay:"
sed 's/^/  /' "$work/accepted"
echo PASS
