/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/work_split.h"

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace imageproc
{

namespace
{
// Work below this many destination samples per thread stays on one thread.
constexpr size_t kSamplesPerThread = 1 << 18;
} // namespace

unsigned int PickThreads(unsigned int requested, size_t samples, unsigned int parts)
{
    unsigned int n = requested;
    if (n == 0) {
        n = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
        n = (unsigned int)std::min<size_t>(n, std::max<size_t>(1, samples / kSamplesPerThread));
    }
    return std::max(1u, std::min(n, parts));
}

bool RunSplitRanges(unsigned int parts, unsigned int threads,
                    bool (*work)(void *ctx, unsigned int begin, unsigned int end), void *ctx)
{
    std::atomic<bool> ok{true};
    auto range = [&](unsigned int t) {
        const unsigned int begin = (unsigned int)(uint64_t(parts) * t / threads);
        const unsigned int end = (unsigned int)(uint64_t(parts) * (t + 1) / threads);
        try {
            if (begin < end && !work(ctx, begin, end))
                ok = false;
        } catch (...) {
            ok = false;
        }
    };
    std::vector<std::thread> workers;
    std::vector<unsigned int> left_over;
    try {
        workers.reserve(threads);
    } catch (...) {
        threads = 1;
    }
    for (unsigned int t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(range, t);
        } catch (...) {
            try {
                left_over.push_back(t);
            } catch (...) {
                ok = false;
            }
        }
    }
    range(0);
    for (unsigned int t : left_over)
        range(t);
    for (auto &w : workers)
        w.join();
    return ok;
}

} // namespace imageproc
