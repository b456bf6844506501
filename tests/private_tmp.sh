#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# Runs a command with a /tmp of its own, for tests that meet the backend's
# fixed paths there: the debug-log trigger /tmp/velkor_sane and the page file
# /tmp/tmpscan.jpg. Other developers' tests use the same paths at the same
# time, and a developer may keep a trace file there.
#   private_tmp.sh [--keep DIR]... COMMAND [ARGS...]
# As root: a private mount namespace with an empty tmpfs on /tmp, so that
# nothing outside is seen or touched; each DIR (the source and build trees)
# that lies in /tmp is put back at its own path there (private_tmp_mount.sh).
# Without root that cannot be had: a file at either path is moved aside for
# the length of the command and put back afterwards (which does not keep out
# other tests running meanwhile).
set -eu

if [ "$(id -u)" -eq 0 ] && [ -z "${PRIVATE_TMP_INSIDE:-}" ]; then
    PRIVATE_TMP_INSIDE=1 exec unshare --mount --propagation private sh "$0" "$@"
fi
# The folders to keep, as "$keep_0" "$keep_1" ... for eval.
keep=""
n=0
while [ "${1:-}" = --keep ]; do
    [ $# -ge 2 ] || { echo "private_tmp.sh: --keep needs a folder" >&2; exit 2; }
    eval "keep_$n=\$2"
    keep="$keep \"\$keep_$n\""
    n=$((n + 1))
    shift 2
done
if [ -n "${PRIVATE_TMP_INSIDE:-}" ]; then
    unset PRIVATE_TMP_INSIDE
    . "$(dirname "$0")/private_tmp_mount.sh"
    eval "private_tmp_mount $keep"
    exec "$@"
fi

# Inside /tmp: a rename keeps the file itself, open or not.
saved=$(mktemp -d /tmp/tamrik-saved.XXXXXX)
for path in /tmp/velkor_sane /tmp/tmpscan.jpg; do
    if [ -e "$path" ] || [ -L "$path" ]; then
        mv "$path" "$saved/"
    fi
done
status=0
"$@" || status=$?
for path in /tmp/velkor_sane /tmp/tmpscan.jpg; do
    name=$(basename "$path")
    if [ -e "$saved/$name" ] || [ -L "$saved/$name" ]; then
        rm -f "$path"
        mv "$saved/$name" "$path"
    fi
done
rmdir "$saved"
exit $status
