#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
"""Reads one page through the SANE entry points of a backend library at a
pace of its own, as a front end that is slow or busy elsewhere reads it.

    paced_reader.py LIBRARY DEVICE DPI MODE PACE

PACE: "flat" (64 KiB reads, one after another), "pause" (the first 64 KiB,
then nothing for 5 s, then the rest flat), "slow" (64 KiB every 200 us) or
"none" (no scan: the process with the backend loaded and a handle open).
An A4 page. Prints "page_us bytes" for the page."""
import ctypes
import sys
import time

SANE_ACTION_SET_VALUE = 1
OPT_MODE, OPT_RESOLUTION, OPT_TL_X, OPT_TL_Y, OPT_BR_X, OPT_BR_Y = 2, 3, 8, 9, 10, 11
SANE_STATUS_GOOD, SANE_STATUS_EOF = 0, 5
CHUNK = 65536


def fixed(mm):
    return int(mm * 65536)


def main():
    lib = ctypes.CDLL(sys.argv[1])
    device, dpi, mode, pace = sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4].encode(), sys.argv[5]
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
    for option, value in ((OPT_TL_X, 0), (OPT_TL_Y, 0), (OPT_BR_X, fixed(210)), (OPT_BR_Y, fixed(297))):
        set_word(option, value)
    if pace == "none":
        print("0 0")
        return

    buf = ctypes.create_string_buffer(CHUNK)
    length = ctypes.c_int(0)
    total = 0
    t0 = time.monotonic()
    if lib.sane_tamrik_start(handle) != SANE_STATUS_GOOD:
        sys.exit("start failed")
    paused = False
    while True:
        status = lib.sane_tamrik_read(handle, buf, CHUNK, ctypes.byref(length))
        if status != SANE_STATUS_GOOD:
            break
        total += length.value
        if pace == "pause" and not paused and total >= CHUNK:
            time.sleep(5)
            paused = True
        elif pace == "slow":
            time.sleep(0.0002)
    end = time.monotonic()
    if status != SANE_STATUS_EOF:
        sys.exit("read ended with %d" % status)
    lib.sane_tamrik_cancel(handle)
    lib.sane_tamrik_close(handle)
    lib.sane_tamrik_exit()
    print("%d %d" % ((end - t0) * 1e6, total))


main()
