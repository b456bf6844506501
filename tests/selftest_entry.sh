#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The library's self-test entry prints its line, initialises the backend
# (seen in the trace it writes to the debug-log trigger) and returns 0.
# Run through private_tmp.sh: the trigger made here is the test's own.
#   selftest_entry.sh SELFTEST
set -eu
SELFTEST=$1
out=$(mktemp "${TMPDIR:-/tmp}/tamrik-selftest.XXXXXX")
trap 'rm -f "$out" /tmp/velkor_sane' EXIT
fail() { echo "FAIL: $*"; exit 1; }

: >/tmp/velkor_sane
status=0
"$SELFTEST" >"$out" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$(cat "$out")" = "Enter in SANE test!" ] || fail "printed: $(cat "$out")"
grep -q 'Run into sane_init$' /tmp/velkor_sane || fail "sane_tamrik_init did not run"
grep -q 'Run into Scanner_init$' /tmp/velkor_sane || fail "the driver was not initialised"
echo PASS
