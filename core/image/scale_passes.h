/* The two passes of the page scaler over a range of rows: the arithmetic of
 * one destination sample, in vectors. */
#ifndef TAMRIK_SCALE_PASSES_H
#define TAMRIK_SCALE_PASSES_H

#include <stddef.h>
#include <stdint.h>

#include "core/image/resampling.h"

#ifdef __cplusplus
namespace imageproc
{

// Rows per strip of the horizontal pass.
constexpr unsigned int kStripRows = 8;

struct HorizontalJob {
    const Contribution *table;
    const uint8_t *src;
    uint8_t *dst;
    unsigned int height, src_width, dst_width, channels;
    unsigned int chunk; // destination pixels per chunk
    unsigned int span;  // the most source pixels a chunk reads
};

// A horizontal pass of a table with `window` weights per position: the
// chunk is sized so that the source columns of a chunk stay in the cache.
HorizontalJob MakeHorizontalJob(const Contribution *table, unsigned int window, const void *src,
                                unsigned int height, unsigned int src_width, unsigned int channels,
                                void *dst, unsigned int dst_width);

// Strips [first, end) of rows (kStripRows each) of a horizontal pass of 1 or
// 3 channels. False when the scratch memory could not be had.
bool HorizontalStrips(const HorizontalJob &job, unsigned int first, unsigned int end,
                      bool portable);

struct VerticalJob {
    const Contribution *table;
    const uint8_t *src;
    uint8_t *dst;
    size_t pitch; // bytes per row, the same in source and destination
};

// Destination rows [first, end) of a vertical pass.
void VerticalRows(const VerticalJob &job, unsigned int first, unsigned int end, bool portable);

} // namespace imageproc
#endif

#endif
