/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Pixel counts worked out in double, as the scan area and the scaling give
 * them, held within the integer types that carry them on. */
#ifndef TAMRIK_COMMON_PIXEL_COUNT_H
#define TAMRIK_COMMON_PIXEL_COUNT_H

#include <stdint.h>

#include <algorithm>
#include <limits>

namespace tamrik
{

// A pixel count, truncated toward zero; negative counts are 0.
inline uint64_t PixelCount(double value)
{
    if (!(value > 0))
        return 0;
    if (value >= 1.8e19)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

// A count for a 32-bit field: larger ones are cut to its largest value.
inline uint32_t Fits32(uint64_t value)
{
    return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

} // namespace tamrik

#endif
