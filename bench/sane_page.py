# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
"""What the benchmarks' readers share: the backend library loaded with
ctypes, a device opened and an area set through the SANE entry points."""
import ctypes
import sys

SANE_ACTION_SET_VALUE = 1
OPT_MODE, OPT_RESOLUTION, OPT_TL_X, OPT_TL_Y, OPT_BR_X, OPT_BR_Y = 2, 3, 8, 9, 10, 11
SANE_STATUS_GOOD, SANE_STATUS_EOF = 0, 5


def fixed(mm):
    return int(mm * 65536)


def open_page(library, device, dpi, mode, width_mm, height_mm):
    """The library and a handle on DEVICE, set for MODE at DPI over an area
    of WIDTH_MM x HEIGHT_MM from the top-left corner."""
    lib = ctypes.CDLL(library)
    if lib.sane_tamrik_init(None, None) != SANE_STATUS_GOOD:
        sys.exit("init failed")
    handle = ctypes.c_void_p()
    if lib.sane_tamrik_open(device.encode(), ctypes.byref(handle)) != SANE_STATUS_GOOD:
        sys.exit("open failed")

    def set_word(option, value):
        v = ctypes.c_int(value)
        lib.sane_tamrik_control_option(handle, option, SANE_ACTION_SET_VALUE, ctypes.byref(v), None)

    text = ctypes.create_string_buffer(mode.encode(), 64)
    lib.sane_tamrik_control_option(handle, OPT_MODE, SANE_ACTION_SET_VALUE, text, None)
    set_word(OPT_RESOLUTION, dpi)
    for option, value in ((OPT_TL_X, 0), (OPT_TL_Y, 0), (OPT_BR_X, fixed(width_mm)),
                          (OPT_BR_Y, fixed(height_mm))):
        set_word(option, value)
    return lib, handle


def close_page(lib, handle):
    lib.sane_tamrik_cancel(handle)
    lib.sane_tamrik_close(handle)
    lib.sane_tamrik_exit()
