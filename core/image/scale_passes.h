/* The two passes of the page scaler over a range of rows: the arithmetic of
 * one destination sample, in vectors. */
#ifndef TAMRIK_SCALE_PASSES_H
#define TAMRIK_SCALE_PASSES_H

#include <stddef.h>
#include <stdint.h>

#include "core/image/scale_jobs.h"

#ifdef __cplusplus
namespace imageproc
{

// A horizontal pass of a table with `window` weights per position: the
// chunk is sized so that the source columns of a chunk stay in the cache.
HorizontalJob MakeHorizontalJob(const Contribution *table, unsigned int window, const void *src,
                                unsigned int height, unsigned int src_width, unsigned int channels,
                                void *dst, unsigned int dst_width);

// Strips [first, end) of rows (kStripRows each) of a horizontal pass of 1 or
// 3 channels. False when the scratch memory could not be had.
bool HorizontalStrips(const HorizontalJob &job, unsigned int first, unsigned int end,
                      bool portable);

// Destination rows [first, end) of a vertical pass.
void VerticalRows(const VerticalJob &job, unsigned int first, unsigned int end, bool portable);

} // namespace imageproc
#endif

#endif
