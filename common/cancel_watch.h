/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A job's cancel flag, as the waits of the lower layers look at it.
//
// A channel of a SANE job carries the job's flag. Its waits (a channel read
// or write that has received or sent nothing yet, a connect, the pause
// between lock attempts) look at it every few milliseconds and give up once
// it is up, instead of running to their time-outs. A channel without a flag
// (the process's default one, which the exported functions use) waits as
// long as it is told, as those functions always did.
#ifndef TAMRIK_COMMON_CANCEL_WATCH_H
#define TAMRIK_COMMON_CANCEL_WATCH_H

#include <atomic>
#include <chrono>

namespace tamrik
{

// How often a watched wait looks at the flag.
constexpr std::chrono::milliseconds kCancelSlice{20};

// The flag is up; false for no flag.
inline bool CancelSeen(const std::atomic<bool> *flag)
{
    return flag != nullptr && flag->load(std::memory_order_acquire);
}

// Sleeps for `pause`, in slices when there is a flag. False when the flag
// went up before the pause was over.
bool PauseUnlessCancelled(const std::atomic<bool> *flag, std::chrono::microseconds pause);

} // namespace tamrik

#endif
