/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// How much ink a page carries, for leaving blank feeder sheets out.
//
// The page's JPEG stream is decoded at a reduced scale (the library's own
// scaled inverse transform: a fraction of the work of the whole decode, and
// a small image), into one level per pixel: the gray, or for colour the
// darkest of the three samples, so that a mark in any colour stands out.
// The paper is the level most of the page has; ink is whatever differs from
// it by more than a little, inside a narrow margin (where feeders leave
// shadows of the sheet's edges), in marks larger than specks of dust. A
// page whose paper is dark is never blank.
//
// The stream is read through a function of the caller's, so that it may lie
// in pieces; nothing of it is kept.
#ifndef TAMRIK_IMAGE_INK_MEASURE_H
#define TAMRIK_IMAGE_INK_MEASURE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>

namespace tamrik
{

// Copies up to `max` bytes of the stream from `offset` on into `out`; the
// count copied, 0 past the stream's end.
using StreamCopy = std::function<size_t(size_t offset, char *out, size_t max)>;

// What the page was asked to be: a frame larger than this is not measured.
struct InkPage {
    unsigned x_dpi = 0, y_dpi = 0;
    uint32_t max_width = 0, max_height = 0;
};

struct InkMeasure {
    bool measured = false; // the stream decoded whole, a frame of the page's
    int paper = 0;         // the paper's level, 0 black to 255 white
    uint64_t area = 0;     // pixels inside the margin, at the reduced scale
    uint64_t ink = 0;      // of them, ink, counted until it reaches `limit`
    uint64_t limit = 0;    // the least ink of a page that is not blank

    bool blank() const;
    // The ink's share of the area, in per cent (at least the limit's share
    // for a page that is not blank).
    double percent() const;
};

// Measures the stream that `copy` gives; a cancel (when `cancel` is given)
// ends the measure as not measured.
InkMeasure MeasureInk(const StreamCopy &copy, const InkPage &page,
                      const std::atomic<bool> *cancel = nullptr);

} // namespace tamrik

#endif
