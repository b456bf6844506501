/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// main() of the SANE-layer tests: the umockdev preload first (it re-executes
// the program), then the private namespaces, then the tests.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tests/sane_api/sane_test_env.h"
#include "tests/transport/usb/emulated_usb_device.h"

int main(int argc, char **argv)
{
    usbemu::ensure_umockdev_preload(argv);
    // The preloads are in place in this process; the tools it runs (ip) go
    // without them, and without a sanitizer runtime's leak report.
    unsetenv("LD_PRELOAD");
    sane_test::enter_private_namespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
