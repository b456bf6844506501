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

from sane_page import SANE_STATUS_EOF, SANE_STATUS_GOOD, close_page, open_page

CHUNK = 65536


def main():
    dpi, pace = int(sys.argv[3]), sys.argv[5]
    lib, handle = open_page(sys.argv[1], sys.argv[2], dpi, sys.argv[4], 210, 297)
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
    close_page(lib, handle)
    print("%d %d" % ((end - t0) * 1e6, total))


main()
