#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# python3-sane opens devices by name, without a listing: a flatbed-only
# network printer and a USB printer with a feeder, one after the other. Each
# keeps its own source list, and the feeder printer's options follow the
# feeder rules: resolution cut to 600, no 4x6 in, preview inactive. It sets
# the corners and preview, which read back as set (rounded to a tenth of a
# millimetre, held within their ranges, in any order), and a scan of such an
# area is the chart at the size the corners give.
set -eu
BUILD_DIR=$1
. "$(dirname "$0")/testbed.sh"

# The network printer is a model without feeder.
tb_net_start --sys-name VK-M1020 --sys-object-id 1.3.6.1.4.1.90417.1.101 \
    --device-id 'MFG:Velkor;MDL:VK-M1020;CMD:PCL;' --serial VKM1020-SIM-0001
tb_usb_start
tb_log_on
tb_run /usr/bin/python3 - "$TB_NET_URI" "$TB_USB_URI" "$TB_DIR" <<'PY'
import sys
import sane

net_uri, usb_uri, folder = sys.argv[1:4]
sane.init()
failures = []

def check(what, got, want):
    ok = abs(got - want) < 0.001 if isinstance(want, float) else got == want
    print("%-40s %r%s" % (what, got, "" if ok else "   (want %r)" % (want,)))
    if not ok:
        failures.append(what)

flatbed = sane.open("tamrik:" + net_uri)
check("flatbed-only: source active", flatbed["source"].is_active(), False)
check("flatbed-only: sources", flatbed["source"].constraint, ["Flatbed"])

feeder = sane.open("tamrik:" + usb_uri)
check("sources", feeder["source"].constraint, ["Flatbed", "Automatic Document Feeder"])
check("source", feeder.source, "Flatbed")
check("mode", feeder.mode, "Color")
check("resolution", feeder.resolution, 300)
check("Page Size", getattr(feeder, "Page Size"), "Full Size")
check("preview active", feeder["preview"].is_active(), True)

feeder.mode = "Gray"
check("mode set", feeder.mode, "Gray")
feeder.resolution = 1200
check("resolution set", feeder.resolution, 1200)
# This model's flatbed has its reference corner at the right rear: the area
# is flush with the right edge of the 215.9 mm bed.
setattr(feeder, "Page Size", "4x6 in")
check("4x6 in: tl_x", round(feeder.tl_x, 2), 114.3)
check("4x6 in: br_x", round(feeder.br_x, 2), 215.9)
check("4x6 in: br_y", round(feeder.br_y, 2), 152.4)

feeder.source = "Automatic Document Feeder"
check("feeder: source", feeder.source, "Automatic Document Feeder")
check("feeder: resolution", feeder.resolution, 600)
check("feeder: resolutions", feeder["resolution"].constraint, [75, 100, 150, 200, 300, 400, 600])
check("feeder: paper sizes", feeder["Page Size"].constraint,
      ["Full Size", "A4 (210 x 297 mm)", "Letter (8.5 x 11 in)", "A5 (148 x 210 mm)",
       "B5 (182 x 257 mm)", "Custom"])
check("feeder: preview active", feeder["preview"].is_active(), False)
# 4x6 in is gone, so the paper size falls back to A4 at the origin.
check("feeder: Page Size", getattr(feeder, "Page Size"), "A4 (210 x 297 mm)")
check("feeder: tl_x", feeder.tl_x, 0.0)
check("feeder: br_x", feeder.br_x, 210.0)
# A paper size chosen on the feeder lies at the origin; the sheet is centred
# when it is scanned.
setattr(feeder, "Page Size", "A5 (148 x 210 mm)")
check("feeder A5: tl_x", feeder.tl_x, 0.0)
check("feeder A5: br_x", feeder.br_x, 148.0)
check("feeder A5: br_y", feeder.br_y, 210.0)

feeder.source = "Flatbed"
check("flatbed again: resolutions", feeder["resolution"].constraint,
      [75, 100, 150, 200, 300, 400, 600, 1200])
check("flatbed again: 4x6 in offered", "4x6 in" in feeder["Page Size"].constraint, True)
check("flatbed again: preview active", feeder["preview"].is_active(), True)
# Back on this right-rear bed the A5 sheet lies at the right edge again.
check("flatbed again: A5 tl_x", round(feeder.tl_x, 2), 67.9)
check("flatbed again: A5 br_x", round(feeder.br_x, 2), 215.9)
check("flatbed-only still: sources", flatbed["source"].constraint, ["Flatbed"])

# The corners and preview can be set, and read back what they were set to.
feeder.preview = True
check("preview set", feeder.preview, 1)
feeder.preview = False
feeder.br_x, feeder.br_y = 150.0, 120.0
feeder.tl_x, feeder.tl_y = 50.0, 20.0
check("br then tl: tl_x", feeder.tl_x, 50.0)
check("br then tl: br_x", feeder.br_x, 150.0)
check("br then tl: page_width", feeder.page_width, 100.0)
check("br then tl: page_height", feeder.page_height, 100.0)
check("corners: Page Size", getattr(feeder, "Page Size"), "Custom")
feeder.tl_x = 10.04
check("between tenths", feeder.tl_x, 10.0)
feeder.br_x = 500.0
check("beyond the bed", feeder.br_x, 216.0)
feeder.page_width = 100.0
check("page width moves br_x", feeder.br_x, 110.0)
feeder.mode = "Lineart"
check("SANE's line-art name", feeder.mode, "Black & White")
try:
    feeder.mode = "Nonsense mode"
    check("a mode that names none", "accepted", "refused")
except Exception as e:
    check("a mode that names none", str(e), "Invalid argument")
check("mode after the refusal", feeder.mode, "Black & White")

# A scan of an area set by the corners: 50 x 40 mm at 10, 10 mm.
feeder.mode = "Color"
feeder.resolution = 100
feeder.tl_x, feeder.tl_y, feeder.br_x, feeder.br_y = 10.0, 10.0, 60.0, 50.0
feeder.scan().save(folder + "/area.png")

feeder.close()
flatbed.close()
sane.exit()
if failures:
    print("FAILED:", ", ".join(failures))
    sys.exit(1)
PY
# 50 x 40 mm at 100 dpi
/usr/bin/python3 "$(dirname "$0")/scan_checks.py" chart "$TB_DIR/area.png" 196 157 color ||
    tb_fail "the area set by the corners"
tb_log | grep -q 'Scanner has not ADF!' || tb_fail "the flatbed-only printer was not seen as one"
tb_log | grep -q 'Scanner supports ADF!' || tb_fail "the feeder printer was not seen as one"
[ "$(tb_log | grep -c 'Exit from sane_close')" = 2 ] || tb_fail "both handles closed"
echo PASS
