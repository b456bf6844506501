#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# check_exports.sh LIBRARY EXPORTS
# The library's dynamic symbol table must hold exactly the names of the
# exports list: nothing missing, nothing extra. The library registers no
# destructor to run at exit (no __cxa_atexit): a host may call
# sane_tamrik_exit from its own exit handler, after such destructors ran.
set -eu
lib=$1
list=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

grep -E '^[A-Za-z_]' "$list" | sed 's/[[:space:]]*$//' | sort -u >"$tmp/expected"
nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$tmp/actual"

status=0
missing=$(comm -23 "$tmp/expected" "$tmp/actual")
extra=$(comm -13 "$tmp/expected" "$tmp/actual")
if [ -n "$missing" ]; then
    echo "listed but not exported:"; echo "$missing"; status=1
fi
if [ -n "$extra" ]; then
    echo "exported but not listed:"; echo "$extra"; status=1
fi
if readelf -d "$lib" | grep -q 'SONAME.*libsane-tamrik\.so\.1\]'; then :; else
    echo "SONAME is not libsane-tamrik.so.1"; status=1
fi
if readelf -d "$lib" | grep -q 'FLAGS_1.*NODELETE'; then :; else
    echo "library is not linked with -z nodelete"; status=1
fi
if nm -D --undefined-only "$lib" | grep -q '__cxa_atexit'; then
    echo "a global object of the library is destroyed at exit (__cxa_atexit is imported)"; status=1
fi
[ $status -eq 0 ] && echo "$(wc -l <"$tmp/expected") symbols exported, as listed"
exit $status
