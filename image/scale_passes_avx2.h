/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The scaling passes built for processors with AVX2. Call them only where
 * the processor has it (scale_passes decides). */
#ifndef TAMRIK_IMAGE_SCALE_PASSES_AVX2_H
#define TAMRIK_IMAGE_SCALE_PASSES_AVX2_H

#include <stdint.h>

#include "image/scale_jobs.h"

#ifdef __cplusplus
namespace imageproc
{

// As the loops of scale_pass_loops.h: strips [first, end) with the chunk
// scratch `cols` (32-byte aligned) and `res`; destination rows [first, end).
void HorizontalStripsAvx2(const HorizontalJob &job, unsigned int first, unsigned int end,
                          float *cols, uint8_t *res);
void VerticalRowsAvx2(const VerticalJob &job, unsigned int first, unsigned int end);

} // namespace imageproc
#endif

#endif
