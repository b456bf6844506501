/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Runs the hot-plug watcher with its log on standard output, for tests that
// watch it from another process: the watcher never returns on success, so
// its caller ends this process when it has seen enough. It runs only inside
// the caller's umockdev testbed, never against the host's buses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transport/usb_discovery.h"
#include "common/debugtool.h"

int main()
{
    const char *preload = getenv("LD_PRELOAD");
    if (getenv("UMOCKDEV_DIR") == nullptr || preload == nullptr ||
        strstr(preload, "libumockdev-preload") == nullptr) {
        fprintf(stderr, "tamrik-hotplug-watch: runs only inside a umockdev testbed\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    px_dbg_start(nullptr, nullptr, stdout);
    return HotplugRegist();
}
