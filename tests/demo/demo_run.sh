#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The demo as a user runs it, from a folder of their own, with a fresh home
# and no XDG_CACHE_HOME: it lists the simulated printer and says how long
# the listing took, writes the A4 page and three feeder sheets that differ
# from one another (each carries its number), all at the size asked, and
# leaves the home as it was (the printer it found is not remembered there).
#   demo_run.sh SOURCE_DIR BUILD_DIR
# BUILD_DIR holds the backend, its translations and the simulator already.
set -eu
src=$1 build=$2
if [ "$(id -u)" -ne 0 ] && ! unshare --user --map-root-user --net --mount true 2>/dev/null; then
    echo "SKIP: the demo needs root or user namespaces"
    exit 77
fi
command -v scanimage >/dev/null || { echo "SKIP: scanimage is not installed"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tamrik-demo-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

home=$work/home
mkdir -p "$home/.cache" "$work/out"
echo "a file of the user's" >"$home/.profile"
snapshot() { (cd "$home" && find . -printf '%p %y %m %s %T@\n' | sort); }
snapshot >"$work/home.before"

status=0
(cd "$work/out" && env -u XDG_CACHE_HOME HOME="$home" TAMRIK_DEMO_BUILD="$build" \
    sh "$src/scripts/demo.sh" --feeder) >"$work/log" 2>&1 || status=$?
cat "$work/log"
[ $status -eq 0 ] || fail "the demo exited with $status"

snapshot >"$work/home.after"
diff -u "$work/home.before" "$work/home.after" || fail "the demo changed the home"

grep -q "device \`tamrik:socket://10.77.50.1' is a Tamrik TM-4010f" "$work/log" ||
    fail "the listing lacks the printer"
[ "$(grep -c '^   listed in [0-9]*\.[0-9] s$' "$work/log")" -eq 2 ] || fail "no listing time"

# width x height of a PNG, from its header
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%d x %d", $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }'; }
cd "$work/out"
for f in tamrik-demo-a4.png tamrik-demo-sheet1.png tamrik-demo-sheet2.png tamrik-demo-sheet3.png; do
    [ -s "$f" ] || fail "no $f"
    [ "$(png_size "$f")" = "1653 x 2338" ] || fail "$f is $(png_size "$f")"
done
[ ! -e tamrik-demo-sheet4.png ] || fail "a fourth sheet"
for pair in "1 2" "2 3" "1 3"; do
    set -- $pair
    ! cmp -s "tamrik-demo-sheet$1.png" "tamrik-demo-sheet$2.png" || fail "sheets $1 and $2 are the same"
done
echo PASS
