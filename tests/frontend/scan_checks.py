#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
"""What the front-end tests look at in what came out.

    scan_checks.py chart FILE WIDTH HEIGHT MODE [ROW_REPEAT [BITS]]
        Looks for the simulator's test chart (tools/sim/test_chart.h) in an
        image a front end wrote, and checks its size and kind. MODE is color,
        gray or lineart (the PIL modes RGB, L and 1). ROW_REPEAT is 2 for a
        page scanned at 1200 x 600 dpi, whose rows arrive twice: the chart is
        drawn in the device's pixels, so its square is then twice as tall as
        wide. A gray page may come as RGB whose every pixel is gray. BITS is
        the depth a front end reduced the gray levels to (simple-scan keeps 2
        bits of a text page: v >> 6, spread over 0 .. 255); the grays are
        compared after the same reduction. Exits 1 with a line per mark that
        is not where it belongs (a flip, a shift or a wrong scale moves
        them).

    scan_checks.py commands RECORD
        Prints the commands in a simulator's --record file as their letters
        (l lock, u unlock, f feeder, i scan information, a abort).

    scan_checks.py scaninfo RECORD
        Prints what each scan information in a --record file asks of the
        device, a line each: x and y resolution, left and top offset, width
        and height, in device pixels.

    scan_checks.py datatype RECORD
        Prints the colour each scan information in a --record file asks of
        the device, a line each: color (4), gray (2; also for black and
        white, which is scanned in gray) or the number."""
import struct
import sys

from PIL import Image, ImageChops

KINDS = {"color": "RGB", "gray": "L", "lineart": "1"}


def commands_in(path):
    """The commands in a --record file: (letter, offset) of each."""
    data = open(path, "rb").read()
    pos = 0
    while pos + 1 < len(data):
        if data[pos] != 0x53:
            pos += 1
            continue
        yield chr(data[pos + 1]), data, pos
        # The scan information carries its 160-byte record.
        pos += 168 if data[pos + 1] == ord("i") else 8


def commands(path):
    print("".join(letter for letter, _, _ in commands_in(path)))
    return 0


def scaninfo(path):
    for letter, data, pos in commands_in(path):
        if letter == "i":
            # The record follows the 8-byte command head; the resolutions,
            # offsets and extents are six words from its byte 88 on.
            print("%d %d %d %d %d %d" % struct.unpack_from("<6I", data, pos + 8 + 88))
    return 0


def datatype(path):
    names = {2: "gray", 4: "color"}
    for letter, data, pos in commands_in(path):
        if letter == "i":
            # nDataType is the word at byte 72 of the record.
            (kind,) = struct.unpack_from("<I", data, pos + 8 + 72)
            print(names.get(kind, str(kind)))
    return 0


def chart(args):
    path, width, height, mode = args[0], int(args[1]), int(args[2]), args[3]
    repeat = int(args[4]) if len(args) > 4 else 1
    bits = int(args[5]) if len(args) > 5 else 8
    img = Image.open(path)
    failures = []
    if img.size != (width, height):
        failures.append("size %dx%d, not %dx%d" % (img.size + (width, height)))
    if mode == "lineart" and img.mode == "L":
        # Unpacked to a byte per pixel (python3-sane): black and white only.
        extra = set(img.getdata()) - {0, 255}
        if extra:
            failures.append("line art with gray values %s" % sorted(extra)[:5])
    elif mode == "gray" and img.mode == "RGB":
        # Written as RGB (simple-scan's PNG): gray only if no pixel has colour.
        r, g, b = img.split()
        if ImageChops.difference(r, g).getbbox() or ImageChops.difference(g, b).getbbox():
            failures.append("colour in a gray page")
    elif img.mode != KINDS[mode]:
        failures.append("mode %s, not %s" % (img.mode, KINDS[mode]))
    if failures:
        print("\n".join(failures))
        return 1

    rgb = img.convert("RGB")
    px = rgb.load()

    def gray(x, y):
        r, g, b = px[x, y]
        return (299 * r + 587 * g + 114 * b) // 1000

    def expect(what, x, y, test):
        value = px[x, y]
        if not test(value, gray(x, y)):
            failures.append("%s at %d,%d: %s" % (what, x, y, value))

    def dark(what, x, y):
        expect(what + " dark", x, y, lambda v, g: g < 60)

    def light(what, x, y):
        expect(what + " light", x, y, lambda v, g: g > 200)

    w = width
    h = height
    sx = min(w, h // repeat) // 8
    sy = sx * repeat

    dark("square", sx // 2, sy // 2)
    dark("square edge", sx * 8 // 10, sy * 8 // 10)
    light("right of the square", sx * 13 // 10, sy // 2)
    if h // 8 - sy >= 4:
        light("below the square", sx // 2, (sy + h // 8) // 2)
    light("top-right corner", w - 1 - sx // 2, sy // 2)
    light("bottom-left corner", sx // 2, h - h // 16)
    light("top middle", w // 2, h // 16)

    def reduced(v):
        v = min(255, max(0, int(v)))
        return (v >> (8 - bits)) * 255 // ((1 << bits) - 1)

    def near(observed, expected, reach):
        """observed is expected within reach, both reduced to the depth."""
        if bits == 8:
            return abs(observed - expected) <= reach
        return reduced(expected - reach) <= observed <= reduced(expected + reach)

    ramp_y = 3 * h // 16
    dark("ramp left", w // 20, ramp_y)
    light("ramp right", w - w // 20, ramp_y)
    if mode != "lineart":
        for i in range(1, 10):
            x = w * i // 10
            if not near(gray(x, ramp_y), 255.0 * x / w, 25):
                failures.append("ramp at %d,%d: %d" % (x, ramp_y, gray(x, ramp_y)))

    bar_y = 5 * h // 16
    bars = [(w // 6, 0, 76), (w // 2, 1, 150), (5 * w // 6, 2, 29)]
    for x, channel, luminance in bars:
        if mode == "color":
            value = px[x, bar_y]
            if not all((c > 200) if i == channel else (c < 60) for i, c in enumerate(value)):
                failures.append("bar %d at %d,%d: %s" % (channel, x, bar_y, value))
        elif mode == "gray":
            if not near(gray(x, bar_y), luminance, 20):
                failures.append("bar %d at %d,%d: %d" % (channel, x, bar_y, gray(x, bar_y)))

    col = 15 * w // 16
    dark("right ramp top", col, 3 * h // 8 + h // 40)
    light("right ramp bottom", col, h - h // 40)

    if repeat > 1:
        rows = img.convert("L").tobytes()
        stride = width
        for y in range(0, h - 1, 2):
            if rows[y * stride:(y + 1) * stride] != rows[(y + 1) * stride:(y + 2) * stride]:
                failures.append("rows %d and %d differ" % (y, y + 1))
                break

    if failures:
        print("\n".join(failures))
        return 1
    print("chart ok: %s %dx%d %s" % (path, width, height, mode))
    return 0


if sys.argv[1] == "commands":
    sys.exit(commands(sys.argv[2]))
if sys.argv[1] == "datatype":
    sys.exit(datatype(sys.argv[2]))
if sys.argv[1] == "scaninfo":
    sys.exit(scaninfo(sys.argv[2]))
sys.exit(chart(sys.argv[2:]))
