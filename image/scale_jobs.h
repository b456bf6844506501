/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* What one scaling pass works on: the weight table, the source and the
 * destination, and how a horizontal pass is cut into strips and chunks. The
 * portable and the AVX2 loops both take these records. */
#ifndef TAMRIK_IMAGE_SCALE_JOBS_H
#define TAMRIK_IMAGE_SCALE_JOBS_H

#include <stddef.h>
#include <stdint.h>

#include "image/resampling.h"

#ifdef __cplusplus
namespace imageproc
{

// Rows per strip of the horizontal pass.
constexpr unsigned int kStripRows = 8;

struct HorizontalJob {
    const Contribution *table;
    QuickWeights quick; // the same positions' weights in single precision
    const uint8_t *src;
    uint8_t *dst;
    unsigned int height, src_width, dst_width, channels;
    unsigned int chunk; // destination pixels per chunk
    unsigned int span;  // the most source pixels a chunk reads
};

struct VerticalJob {
    const Contribution *table;
    QuickWeights quick; // the same positions' weights in single precision
    const uint8_t *src;
    uint8_t *dst;
    size_t pitch; // bytes per row, the same in source and destination
    // When not null, the source rows are listed instead of lying back to
    // back from src: source row r is rows[r - first_row].
    const uint8_t *const *rows;
    unsigned int first_row;
};

} // namespace imageproc
#endif

#endif
