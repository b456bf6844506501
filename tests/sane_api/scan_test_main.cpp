/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// main() of the scan tests: the umockdev preload first where the program
// drives an emulated USB device (it re-executes the program), then private
// network and mount namespaces (/tmp on a tmpfs: the backend's fixed paths),
// before any thread exists.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tests/sane_api/sane_test_env.h"
#ifdef TAMRIK_SCAN_TEST_USB
#include "tests/transport/usb/emulated_usb_device.h"
#endif

int main(int argc, char **argv)
{
#ifdef TAMRIK_SCAN_TEST_USB
    usbemu::ensure_umockdev_preload(argv);
    // In place in this process; the tools it runs (ip) go without it.
    unsetenv("LD_PRELOAD");
#endif
    sane_test::enter_private_namespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
