/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The two passes of the page scaler over a range of rows: the arithmetic of
 * one destination sample, in vectors. */
#ifndef TAMRIK_IMAGE_SCALE_PASSES_H
#define TAMRIK_IMAGE_SCALE_PASSES_H

#include <stddef.h>
#include <stdint.h>

#include "image/scale_jobs.h"

#ifdef __cplusplus
namespace imageproc
{

// A horizontal pass over a table: the chunk is sized so that the source
// columns of a chunk stay in the cache.
HorizontalJob MakeHorizontalJob(const WeightsTable &table, const void *src, unsigned int height,
                                unsigned int src_width, unsigned int channels, void *dst,
                                unsigned int dst_width);

// The working memory of one thread of a horizontal pass: the source columns
// of a chunk and its results. It fits every job with the same table,
// channels and sizes; ok() tells whether it could be had.
class StripScratch
{
  public:
    explicit StripScratch(const HorizontalJob &job);
    ~StripScratch();
    StripScratch(const StripScratch &) = delete;
    StripScratch &operator=(const StripScratch &) = delete;

    bool ok() const
    {
        return cols_ != nullptr && res_ != nullptr;
    }

  private:
    friend void HorizontalStripsWith(const HorizontalJob &, unsigned int, unsigned int, bool,
                                     StripScratch &);
    float *cols_;
    uint8_t *res_;
};

// Strips [first, end) of rows (kStripRows each) of a horizontal pass of 1 or
// 3 channels. False when the scratch memory could not be had.
bool HorizontalStrips(const HorizontalJob &job, unsigned int first, unsigned int end,
                      bool portable);
// The same with scratch made for the job beforehand (ok() true).
void HorizontalStripsWith(const HorizontalJob &job, unsigned int first, unsigned int end,
                          bool portable, StripScratch &scratch);

// Destination rows [first, end) of a vertical pass.
void VerticalRows(const VerticalJob &job, unsigned int first, unsigned int end, bool portable);

} // namespace imageproc
#endif

#endif
