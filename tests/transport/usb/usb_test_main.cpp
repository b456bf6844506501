/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// main() of the USB tests: the umockdev preload must be in place before
// anything runs, so the program re-executes itself with it first.
#include <gtest/gtest.h>

#include "tests/transport/usb/emulated_usb_device.h"

int main(int argc, char **argv)
{
    usbemu::ensure_umockdev_preload(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
