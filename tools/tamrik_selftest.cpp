/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Loads the backend, initialises it and returns: the smallest check that the
// library links and starts.
#include <stdio.h>

#include "sane_api/entry.h"

int main()
{
    puts("Enter in SANE test!");
    sane_tamrik_init(nullptr, nullptr);
    return 0;
}
