#!/usr/bin/python3
"""What the front-end tests look at in what came out.

    scan_checks.py chart FILE WIDTH HEIGHT MODE [ROW_REPEAT]
        Looks for the simulator's test chart (tools/sim/test_chart.h) in an
        image a front end wrote, and checks its size and kind. MODE is color,
        gray or lineart (the PIL modes RGB, L and 1). ROW_REPEAT is 2 for a
        page scanned at 1200 x 600 dpi, whose rows arrive twice: the chart is
        drawn in the device's pixels, so its square is then twice as tall as
        wide. Exits 1 with a line per mark that is not where it belongs (a
        flip, a shift or a wrong scale moves them).

    scan_checks.py commands RECORD
        Prints the commands in a simulator's --record file as their letters
        (l lock, u unlock, f feeder, i scan information, a abort).

    scan_checks.py scaninfo RECORD
        Prints what each scan information in a --record file asks of the
        device, a line each: x and y resolution, left and top offset, width
        and height, in device pixels."""
import struct
import sys

from PIL import Image

KINDS = {"color": "RGB", "gray": "L", "lineart": "1"}


def commands(path):
    data = open(path, "rb").read()
    letters, pos = "", 0
    while pos + 1 < len(data):
        if data[pos] != 0x53:
            pos += 1
            continue
        letters += chr(data[pos + 1])
        # The scan information carries its 160-byte record.
        pos += 168 if data[pos + 1] == ord("i") else 8
    print(letters)
    return 0


def scaninfo(path):
    data = open(path, "rb").read()
    pos = 0
    while pos + 1 < len(data):
        if data[pos] != 0x53:
            pos += 1
            continue
        if data[pos + 1] == ord("i"):
            # The record follows the 8-byte command head; the resolutions,
            # offsets and extents are six words from its byte 88 on.
            print("%d %d %d %d %d %d" % struct.unpack_from("<6I", data, pos + 8 + 88))
            pos += 168
        else:
            pos += 8
    return 0


def chart(args):
    path, width, height, mode = args[0], int(args[1]), int(args[2]), args[3]
    repeat = int(args[4]) if len(args) > 4 else 1
    img = Image.open(path)
    failures = []
    if img.size != (width, height):
        failures.append("size %dx%d, not %dx%d" % (img.size + (width, height)))
    if mode == "lineart" and img.mode == "L":
        # Unpacked to a byte per pixel (python3-sane): black and white only.
        extra = set(img.getdata()) - {0, 255}
        if extra:
            failures.append("line art with gray values %s" % sorted(extra)[:5])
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

    # A line-art line may end in one byte of band pattern past the packed row.
    w = width - 8 if mode == "lineart" else width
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

    ramp_y = 3 * h // 16
    dark("ramp left", w // 20, ramp_y)
    light("ramp right", w - w // 20, ramp_y)
    if mode != "lineart":
        for i in range(1, 10):
            x = w * i // 10
            if abs(gray(x, ramp_y) - 255.0 * x / w) > 25:
                failures.append("ramp at %d,%d: %d" % (x, ramp_y, gray(x, ramp_y)))

    bar_y = 5 * h // 16
    bars = [(w // 6, 0, 76), (w // 2, 1, 150), (5 * w // 6, 2, 29)]
    for x, channel, luminance in bars:
        if mode == "color":
            value = px[x, bar_y]
            if not all((c > 200) if i == channel else (c < 60) for i, c in enumerate(value)):
                failures.append("bar %d at %d,%d: %s" % (channel, x, bar_y, value))
        elif mode == "gray":
            if abs(gray(x, bar_y) - luminance) > 20:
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
if sys.argv[1] == "scaninfo":
    sys.exit(scaninfo(sys.argv[2]))
sys.exit(chart(sys.argv[2:]))
