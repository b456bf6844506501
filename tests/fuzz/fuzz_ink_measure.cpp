/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The ink measure on any bytes as a page's JPEG stream, the way the scan job
// measures a feeder sheet it may leave out:
//
//   byte 0       bits 0-1: the device's resolution (300, 600, 1200 x 600
//                dpi, or none); bits 2-3: the pieces the stream is copied
//                in (1 byte, 977 bytes, 32 KiB, or all that is asked)
//   bytes 1-4    the page asked of the device: width and height, 16 bits
//                each, little-endian (1 to 8192 pixels, at most 16 Mpixel),
//                as fuzz_page_decode reads them
//   the rest     the stream
//
// What a measure gives must hold together: a measured page has an area, ink
// no more than its limit and a limit within the area; a page not measured
// is never blank.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "image/ink_measure.h"

namespace
{

// A frame no larger than the page asked for is decoded; the page is kept
// within the fuzzer's memory, as in fuzz_page_decode.
constexpr uint64_t kMostPixels = uint64_t(16) << 20;

struct Resolution {
    unsigned x, y;
};
constexpr Resolution kResolutions[4] = {{300, 300}, {600, 600}, {1200, 600}, {0, 0}};
constexpr size_t kPieces[4] = {1, 977, 32768, SIZE_MAX};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    tamrik::InkPage page;
    page.x_dpi = kResolutions[data[0] & 3].x;
    page.y_dpi = kResolutions[data[0] & 3].y;
    page.max_width = 1 + (uint32_t(data[1] | data[2] << 8) % 8192);
    page.max_height = 1 + (uint32_t(data[3] | data[4] << 8) % 8192);
    if (uint64_t(page.max_width) * page.max_height > kMostPixels)
        page.max_height = static_cast<uint32_t>(kMostPixels / page.max_width);
    const size_t piece = kPieces[(data[0] >> 2) & 3];
    const uint8_t *stream = data + 5;
    const size_t length = size - 5;
    const tamrik::StreamCopy copy = [=](size_t offset, char *out, size_t max) -> size_t {
        if (offset >= length)
            return 0;
        const size_t n = std::min({max, piece, length - offset});
        memcpy(out, stream + offset, n);
        return n;
    };
    const tamrik::InkMeasure m = tamrik::MeasureInk(copy, page);
    if (m.measured) {
        if (m.area == 0 || m.limit == 0 || m.limit > m.area || m.ink > m.limit || m.paper < 0 ||
            m.paper > 255)
            abort();
    } else if (m.blank()) {
        abort();
    }
    return 0;
}
