/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* What a page asks of the device, of memory and of the disk: the area and
 * resolution the options give, turned into the device's scan parameters,
 * the image a front end receives and the sizes the page takes on its way. */
#ifndef TAMRIK_SANE_API_PAGE_GEOMETRY_H
#define TAMRIK_SANE_API_PAGE_GEOMETRY_H

#include <stdbool.h>
#include <stdint.h>

#include <sane/sane.h>

#include "velkor_handle.h"
#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True when the requested area cannot be scanned, as the device's facts
 * have it (common/device_facts): a side below the shortest, an area beyond
 * the range of the sizes, on the feeder a side below the feeder's shortest
 * or a resolution above its highest; or a resolution below 1. */
bool IsOutOfScanRange(velkor_scanner_t *handled);
/* True when neither free RAM nor free swap holds twice needMem MB. */
bool IsLowofSystemMemory(uint64_t needMem);
/* True when the file system of path lacks room for 1.5 x prefer_size MB. */
bool IsNoEnoughSpace(const char *path, uint64_t prefer_size);

#ifdef __cplusplus
}

namespace tamrik
{

// The page comes from the feeder.
bool IsFeeder(const velkor_scanner_t &h);

// The scan area in SANE_Fixed millimetres, in 64 bits. Its size is what the
// corners enclose, from the smaller to the larger of each pair, whatever the
// order they were set in. On the flatbed it lies where the corners say,
// measured from the bed's left edge; on the feeder the sheet is centred on
// the feeder's centre line, and the area with it, but never left of the
// bed's edge.
struct ScanArea {
    int64_t left = 0, top = 0, width = 0, height = 0;
};
ScanArea AreaOf(const velkor_scanner_t &h);

// The image parameters as the options give them, in 64 bits, before they are
// handed to a front end as SANE_Int.
struct ImageSize {
    SANE_Frame format = SANE_FRAME_RGB;
    int depth = 8;
    int64_t pixels_per_line = 0;
    int64_t bytes_per_line = 0;
    int64_t lines = 0;
};
ImageSize ImageParameters(const velkor_scanner_t &h);
// The same as a SANE record; sizes beyond the range of SANE_Int are cut to
// its limits.
SANE_Parameters SaneParameters(const ImageSize &size);

struct PageGeometry {
    VELKOR_ScanParam dev{};     // what is asked of the device
    ImageSize image;            // what the front end receives
    uint64_t scaled_width = 0;  // the page after scaling (equal to the device
    uint64_t scaled_height = 0; // page when no scaling is needed)
    uint64_t page_bytes = 0;    // the decoded page at device resolution
    uint64_t scaled_bytes = 0;  // the page after scaling
};
// The device parameters of the page and the sizes derived from them, filled
// in whatever the result. SANE_STATUS_INVAL when the resolution or one of the
// sizes comes out below 1, SANE_STATUS_NO_MEM when the page cannot be held (a
// size beyond what the types hold).
SANE_Status ComputePageGeometry(const velkor_scanner_t &h, PageGeometry *geometry);
// Puts the offsets of the area's top-left corner as the corners give it,
// with no centring, into dev (whose resolutions are set).
void PlaceAtCorner(const velkor_scanner_t &h, VELKOR_ScanParam *dev);

// The memory and disk rules on the figures the kernel reports, as sysinfo
// and statfs give them.
bool MemoryIsShort(uint64_t need_mb, uint64_t freeram, uint64_t freeswap, uint32_t mem_unit);
bool SpaceIsShort(uint64_t need_mb, bool queried, uint64_t blocks_available, uint64_t block_size);

} // namespace tamrik
#endif

#endif
