/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/page_prepare.h"

#include <stddef.h>

#include <algorithm>
#include <limits>

#include "common/debugtool.h"
#include "common/pixel_count.h"
#include "image/line_art.h"
#include "image/page_block.h"
#include "image/page_scaler.h"

namespace imageproc
{

using tamrik::Fits32;
using tamrik::PixelCount;

// Both sides go through one double ratio, so 5100 x 6600 at 600 asked for at 200 gives 1700 x
// 2200. A tiny page can come out with a side of 0, which the caller has to refuse.
void ScaledSize(uint64_t width, uint64_t height, unsigned int requested,
                unsigned int device_resolution, uint64_t *scaled_width, uint64_t *scaled_height)
{
    // A device resolution of 0 has no ratio to divide by, so the size passes through unchanged.
    if (requested == device_resolution || device_resolution == 0) {
        *scaled_width = width;
        *scaled_height = height;
        return;
    }
    // The ratio is often inexact in binary, and a product meant to be whole can land just below
    // it; the added 0.00001 keeps truncation from losing that pixel.
    const double ratio = static_cast<double>(requested) / device_resolution;
    *scaled_width = PixelCount(width * ratio + 0.00001);
    *scaled_height = PixelCount(ratio * height + 0.00001);
}

SCAN_Status ScaleToResolution(unsigned int requested, unsigned int device_resolution, Page *page)
{
    if (requested == device_resolution)
        return SCAN_STATUS_GOOD;
    uint64_t width = 0, height = 0;
    ScaledSize(page->width, page->height, requested, device_resolution, &width, &height);
    DBG_INFO("dst_img.img_width=%d, dst_img.img_height=%d\n", static_cast<int>(Fits32(width)),
             static_cast<int>(Fits32(height)));
    // A page from the device too small for its own resolution.
    if (width < 1 || height < 1)
        return SCAN_STATUS_IO_ERROR;
    // Close resolutions can give the same size: 100 pixels from 600 to 601 is 100.17, cut to 100.
    // The scaler writes nothing for equal sizes, so going on would swap the page for an unfilled
    // block.
    if (width == page->width && height == page->height)
        return SCAN_STATUS_GOOD;
    constexpr uint64_t kMax = std::numeric_limits<int>::max();
    if (width > kMax || height > kMax)
        return SCAN_STATUS_NO_MEM;
    // With both sides below 2^31 the product stays under 2^62, so one or three channels cannot
    // wrap 64 bits.
    const uint64_t bytes = width * height * page->channels;
    if (bytes > uint64_t(std::numeric_limits<ptrdiff_t>::max()))
        return SCAN_STATUS_NO_MEM;

    PageBlock scaled(static_cast<unsigned char *>(AllocatePageBlock(bytes)));
    if (!scaled)
        return SCAN_STATUS_NO_MEM;
    const SCAN_Status status =
        ScaleDownPageChecked(page->block.get(), static_cast<int>(page->width),
                             static_cast<int>(page->height), static_cast<int>(page->channels),
                             scaled.get(), static_cast<int>(width), static_cast<int>(height));
    if (status == SCAN_STATUS_NO_MEM)
        return SCAN_STATUS_NO_MEM;
    if (status != SCAN_STATUS_GOOD)
        return SCAN_STATUS_IO_ERROR;
    // Only now does the page change, and the move frees its old block; every failure above leaves
    // it as it was.
    page->block = std::move(scaled);
    page->width = static_cast<uint32_t>(width);
    page->height = static_cast<uint32_t>(height);
    return SCAN_STATUS_GOOD;
}

// Needs one byte per pixel, as rows are found at row * width. A 20-pixel row packs to 2 bytes; row
// 3 is read at 60 and written at 6. Output never reaches a later row's pixels, so rows must run
// from the top down.
void PackBlackWhite(Page *page)
{
    DBG_INFO("Convert gray image to 1 bit B/W image!\n");
    const size_t width = page->width;
    const size_t groups = width / 8;
    LineArtPacker packer;
    for (size_t row = 0; row < page->height; ++row)
        packer.PackLine(page->block.get() + row * width, groups * 8,
                        page->block.get() + row * groups);
    page->width = static_cast<uint32_t>(groups);
}

} // namespace imageproc
