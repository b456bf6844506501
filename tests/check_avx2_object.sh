#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# check_avx2_object.sh OBJECT
# The AVX2 build of the scaling passes must define no code that other files
# share, such as an inline function of a header kept as a weak symbol: the
# linker could pick that copy for every caller, and a processor without AVX2
# would then meet AVX2 instructions outside the passes it never chooses. Its
# only code with outside linkage is its two entry points.
set -eu
obj=$1
code=$(nm -g -C --defined-only "$obj" | awk '$2 ~ /^[TtWwi]$/ {$1 = ""; $2 = ""; print substr($0, 3)}')
status=0
echo "$code" | while IFS= read -r sym; do
    case $sym in
    "imageproc::HorizontalStripsAvx2("* | "imageproc::VerticalRowsAvx2("*) ;;
    *) echo "shared code in the AVX2 build: $sym"; exit 1 ;;
    esac
done || status=1
[ "$(echo "$code" | grep -c .)" -eq 2 ] || { echo "entry points missing:"; echo "$code"; status=1; }
[ $status -eq 0 ] && echo "the AVX2 build defines its two entry points and nothing else"
exit $status
