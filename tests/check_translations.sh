#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# check_translations.sh SOURCE_DIR
# The committed template holds exactly the texts the sources pass to TL (or
# mark with N_), and every catalogue translates all of them.
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake -DXGETTEXT="$(command -v xgettext)" -DSOURCE_DIR="$src" -DOUTPUT="$tmp/fresh.pot" \
    -P "$src/po/extract.cmake"
if ! diff -u "$src/po/sane_tamrik_drv.pot" "$tmp/fresh.pot"; then
    echo "po/sane_tamrik_drv.pot is out of date: run the 'pot' target"
    exit 1
fi
for po in "$src"/po/*.po; do
    msgcmp "$po" "$src/po/sane_tamrik_drv.pot"
    msgfmt --check -o /dev/null "$po"
    echo "$(basename "$po"): complete"
done
