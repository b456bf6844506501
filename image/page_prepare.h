/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A decoded page made ready for delivery: scaled from the device's
// resolution to the one asked for, and packed to one bit per pixel for black
// and white.
#ifndef TAMRIK_IMAGE_PAGE_PREPARE_H
#define TAMRIK_IMAGE_PAGE_PREPARE_H

#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "velkor_types.h"

namespace imageproc
{

struct FreeDeleter {
    void operator()(unsigned char *block) const
    {
        free(block);
    }
};
using PageBlock = std::unique_ptr<unsigned char, FreeDeleter>;

// A page in memory while it is being prepared.
struct Page {
    PageBlock block;
    uint32_t width = 0; // pixels, or bytes once packed to one bit per pixel
    uint32_t height = 0;
    uint32_t channels = 0;
};

// The size of a page of width x height at device_resolution once scaled to
// the requested resolution: both axes by the same ratio, truncated (as
// ScaleToResolution scales). The page's own size when the two are equal.
void ScaledSize(uint64_t width, uint64_t height, unsigned int requested,
                unsigned int device_resolution, uint64_t *scaled_width, uint64_t *scaled_height);

// The page from the device's resolution to the requested one; both axes by
// the same ratio, so a 1200 x 600 dpi page keeps its 2:1 pixels (its rows
// are doubled on delivery). SCAN_STATUS_IO_ERROR for a page too small for
// its own resolution, SCAN_STATUS_NO_MEM when the scaled page cannot be had.
SCAN_Status ScaleToResolution(unsigned int requested, unsigned int device_resolution, Page *page);

// Gray to one bit per pixel, in place, as LineArtPacker packs a page. The
// pixels of a row beyond the last whole group of eight are dropped, and the
// width becomes the bytes of a row.
void PackBlackWhite(Page *page);

} // namespace imageproc

#endif
