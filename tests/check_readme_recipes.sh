#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The build recipes of the README and of docs/ leave the two commands
# working: every configure line ("cmake -S") uses the Ninja generator, as
# the scripts do (a folder that CMake set up with another generator makes
# them stop), and the README's, which users follow, never configure one of
# the scripts' own folders.
#   check_readme_recipes.sh SOURCE_DIR
set -eu
src=$1
fail=0
# The folders scripts/test.sh and scripts/demo.sh configure.
script_folders="build build-demo build-asan build-tsan build-fuzz"
for f in "$src/README.md" "$src"/docs/*.md; do
    [ -f "$f" ] || continue
    grep -n 'cmake -S' "$f" >"${TMPDIR:-/tmp}/recipes.$$" || true
    while IFS= read -r line; do
        case $line in
        *"-G Ninja"*) ;;
        *) echo "FAIL: $f:${line%%:*}: configures without -G Ninja"; fail=1 ;;
        esac
        if [ "$f" = "$src/README.md" ]; then
            for d in $script_folders; do
                case "$line " in
                *"-B $d "*) echo "FAIL: $f:${line%%:*}: configures the scripts' folder $d"; fail=1 ;;
                esac
            done
        fi
    done <"${TMPDIR:-/tmp}/recipes.$$"
    rm -f "${TMPDIR:-/tmp}/recipes.$$"
done
for d in $script_folders; do
    grep -q -- "$d" "$src/scripts/test.sh" "$src/scripts/demo.sh" ||
        { echo "FAIL: the scripts no longer use $d: update this check"; fail=1; }
done
[ $fail -eq 0 ] && echo PASS
exit $fail
