#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
"""Times one page through the SANE entry points of a backend library: from
sane_tamrik_start to the first bytes a read hands out, and to the page's end.

    first_line.py LIBRARY DEVICE DPI MODE WIDTH_MM HEIGHT_MM

Prints "first_us page_us" for the page."""
import ctypes
import sys
import time

SANE_ACTION_SET_VALUE = 1
OPT_MODE, OPT_RESOLUTION, OPT_TL_X, OPT_TL_Y, OPT_BR_X, OPT_BR_Y = 2, 3, 8, 9, 10, 11
SANE_STATUS_GOOD, SANE_STATUS_EOF = 0, 5


def fixed(mm):
    return int(mm * 65536)


def main():
    lib = ctypes.CDLL(sys.argv[1])
    device, dpi, mode = sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4].encode()
    width, height = float(sys.argv[5]), float(sys.argv[6])
    if lib.sane_tamrik_init(None, None) != SANE_STATUS_GOOD:
        sys.exit("init failed")
    handle = ctypes.c_void_p()
    if lib.sane_tamrik_open(device, ctypes.byref(handle)) != SANE_STATUS_GOOD:
        sys.exit("open failed")

    def set_word(option, value):
        v = ctypes.c_int(value)
        lib.sane_tamrik_control_option(handle, option, SANE_ACTION_SET_VALUE, ctypes.byref(v), None)

    text = ctypes.create_string_buffer(mode, 64)
    lib.sane_tamrik_control_option(handle, OPT_MODE, SANE_ACTION_SET_VALUE, text, None)
    set_word(OPT_RESOLUTION, dpi)
    for option, value in ((OPT_TL_X, 0), (OPT_TL_Y, 0), (OPT_BR_X, fixed(width)), (OPT_BR_Y, fixed(height))):
        set_word(option, value)

    buf = ctypes.create_string_buffer(65536)
    length = ctypes.c_int(0)
    t0 = time.monotonic()
    if lib.sane_tamrik_start(handle) != SANE_STATUS_GOOD:
        sys.exit("start failed")
    first = None
    while True:
        status = lib.sane_tamrik_read(handle, buf, len(buf), ctypes.byref(length))
        if status != SANE_STATUS_GOOD:
            break
        if first is None and length.value > 0:
            first = time.monotonic()
    end = time.monotonic()
    if status != SANE_STATUS_EOF:
        sys.exit("read ended with %d" % status)
    lib.sane_tamrik_cancel(handle)
    lib.sane_tamrik_close(handle)
    lib.sane_tamrik_exit()
    print("%d %d" % ((first - t0) * 1e6, (end - t0) * 1e6))


main()
