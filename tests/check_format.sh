#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# Every C and C++ file of the tree is as clang-format leaves it, with the
# repository's .clang-format; the files that differ are named, with what
# clang-format would change. Mend with: clang-format -i FILE...
#   check_format.sh SOURCE_DIR
set -eu
cd "$1"
command -v clang-format >/dev/null || { echo "SKIP: clang-format is not installed"; exit 77; }
# The tracked files where the tree is a git checkout, else every file.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.c' '*.cpp' '*.h')
else
    files=$(find . -path ./build\* -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print)
fi
fail=0
for f in $files; do
    [ -f "$f" ] || continue
    if ! clang-format --dry-run -Werror "$f" 2>/dev/null; then
        echo "FAIL: $f is not formatted:"
        clang-format "$f" | diff -u "$f" - | head -20 || true
        fail=1
    fi
done
[ $fail -eq 0 ] && echo "all $(echo "$files" | wc -w) files formatted"
exit $fail
