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

from sane_page import SANE_STATUS_EOF, SANE_STATUS_GOOD, close_page, open_page


def main():
    lib, handle = open_page(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4],
                            float(sys.argv[5]), float(sys.argv[6]))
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
    close_page(lib, handle)
    print("%d %d" % ((first - t0) * 1e6, (end - t0) * 1e6))


main()
