#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# python3-sane scans through the dll meta-backend: a colour page and a line-art
# page from the network printer's flatbed, and a two-sheet batch from the USB
# printer's feeder (multi_scan, which starts until the feeder is empty), all
# A5 by the paper size. Each page is the test chart, of the size the options
# give.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"
checks=$(dirname "$0")/scan_checks.py

tb_net_start --busy 0 --warmup 0
tb_usb_start --busy 0 --warmup 0 --sheets 2
tb_run /usr/bin/python3 - "$TB_NET_URI" "$TB_USB_URI" "$TB_DIR" <<'PY' || tb_fail "python3-sane"
import sys
import sane

net_uri, usb_uri, folder = sys.argv[1:4]
sane.init()

flatbed = sane.open("tamrik:" + net_uri)
flatbed.mode = "Color"
flatbed.resolution = 200
setattr(flatbed, "Page Size", "A5 (148 x 210 mm)")
flatbed.scan().save(folder + "/color.png")
flatbed.mode = "Black & White"
flatbed.resolution = 300
flatbed.scan().save(folder + "/lineart.png")
flatbed.close()

feeder = sane.open("tamrik:" + usb_uri)
feeder.source = "Automatic Document Feeder"
feeder.mode = "Gray"
feeder.resolution = 100
setattr(feeder, "Page Size", "A5 (148 x 210 mm)")
sheets = 0
for page in feeder.multi_scan():
    sheets += 1
    page.save("%s/sheet%d.png" % (folder, sheets))
print("sheets:", sheets)
feeder.close()
sane.exit()
PY
/usr/bin/python3 "$checks" chart "$TB_DIR/color.png" 1165 1653 color || tb_fail "colour page"
/usr/bin/python3 "$checks" chart "$TB_DIR/lineart.png" 1748 2480 lineart || tb_fail "line-art page"
for n in 1 2; do
    /usr/bin/python3 "$checks" chart "$TB_DIR/sheet$n.png" 582 826 gray || tb_fail "sheet $n"
done
[ ! -e "$TB_DIR/sheet3.png" ] || tb_fail "a third sheet from a feeder of two"
echo PASS
