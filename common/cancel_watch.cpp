/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "common/cancel_watch.h"

#include <thread>

namespace tamrik
{

bool PauseUnlessCancelled(const std::atomic<bool> *flag, std::chrono::microseconds pause)
{
    if (flag == nullptr) {
        std::this_thread::sleep_for(pause);
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (CancelSeen(flag))
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        const auto left = until - now;
        std::this_thread::sleep_for(left < kCancelSlice ? left : kCancelSlice);
    }
}

} // namespace tamrik
