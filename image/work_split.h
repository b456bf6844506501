/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Sharing a pass of the page scaler among threads. */
#ifndef TAMRIK_IMAGE_WORK_SPLIT_H
#define TAMRIK_IMAGE_WORK_SPLIT_H

#include <stddef.h>

#ifdef __cplusplus
namespace imageproc
{

// The threads for a pass of `samples` destination samples made of `parts`
// pieces that can run apart: `requested`, or for 0 up to four (no more than
// the processors, and one per 2^18 samples), never more than `parts`.
unsigned int PickThreads(unsigned int requested, size_t samples, unsigned int parts);

// Runs work(ctx, begin, end) over [0, parts) split into `threads`
// contiguous ranges, the first on the calling thread. A range whose thread
// cannot be started runs on the calling thread too. False when any range
// failed (returned false or threw).
bool RunSplitRanges(unsigned int parts, unsigned int threads,
                    bool (*work)(void *ctx, unsigned int begin, unsigned int end), void *ctx);

// The same for a callable taking (begin, end) and returning bool.
template <typename Work> bool RunSplit(unsigned int parts, unsigned int threads, Work &&work)
{
    return RunSplitRanges(
        parts, threads,
        [](void *ctx, unsigned int begin, unsigned int end) {
            return (*static_cast<decltype(&work)>(ctx))(begin, end);
        },
        &work);
}

} // namespace imageproc
#endif

#endif
