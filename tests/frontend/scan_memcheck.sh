#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# Whole scanimage runs under a memory checker show no leak and no invalid
# access in the backend: a flatbed page and a feeder batch over the network,
# and a flatbed page over USB. In the normal build valgrind's memcheck runs
# scanimage; in the ASan build, where valgrind cannot run, the sanitizer
# runtime that the test bed loads reports with LeakSanitizer on.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
checks=$(dirname "$0")/scan_checks.py

tb_net_start --busy 0 --warmup 0 --sheets 2
tb_usb_start --busy 0 --warmup 0

if [ -n "$tb_asan" ]; then
    checker=""
    export ASAN_OPTIONS="detect_leaks=1:exitcode=3"
else
    command -v valgrind >/dev/null || { echo "SKIP: no valgrind"; exit 77; }
    checker="valgrind --error-exitcode=3 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible --num-callers=30 --suppressions=$(dirname "$0")/valgrind-umockdev.supp"
fi

# checked WHAT SCANIMAGE_ARGS...: one scanimage run under the checker.
checked() {
    what=$1
    shift
    echo "--- $what"
    # shellcheck disable=SC2086
    tb_run $checker scanimage "$@" 2>"$TB_DIR/report" || {
        cat "$TB_DIR/report"
        tb_fail "$what"
    }
    grep -E 'ERROR SUMMARY|definitely lost|ERROR: (Address|Leak)Sanitizer' "$TB_DIR/report" || true
}

checked "flatbed page over the network" -d "tamrik:$TB_NET_URI" --format=pnm --mode Color \
    --resolution 100 -x 60 -y 50 -o "$TB_DIR/net.pnm"
/usr/bin/python3 "$checks" chart "$TB_DIR/net.pnm" 236 196 color || tb_fail "network page"
checked "feeder batch over the network" -d "tamrik:$TB_NET_URI" --format=pnm \
    --source 'Automatic Document Feeder' --mode Gray --resolution 100 -x 150 -y 150 \
    --batch="$TB_DIR/sheet%d.pnm"
[ -e "$TB_DIR/sheet2.pnm" ] && [ ! -e "$TB_DIR/sheet3.pnm" ] || tb_fail "not two sheets"
checked "flatbed page over USB" -d "tamrik:$TB_USB_URI" --format=pnm --mode "Black & White" \
    --resolution 300 -x 60 -y 50 -o "$TB_DIR/usb.pnm"
/usr/bin/python3 "$checks" chart "$TB_DIR/usb.pnm" 708 590 lineart || tb_fail "USB page"
echo PASS
