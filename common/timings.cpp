/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "common/timings.h"

#include <atomic>

namespace
{

const tamrik::Timings kDeviceTimings{};
std::atomic<const tamrik::Timings *> gTimings{&kDeviceTimings};

} // namespace

namespace tamrik
{

const Timings &Timing()
{
    return *gTimings.load(std::memory_order_acquire);
}

void SetTimings(const Timings *timings)
{
    gTimings.store(timings != nullptr ? timings : &kDeviceTimings, std::memory_order_release);
}

} // namespace tamrik
