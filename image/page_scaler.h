/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Page scaling: a whole 8-bit page resized with a horizontal and a vertical
 * pass over the weight tables. */
#ifndef TAMRIK_IMAGE_PAGE_SCALER_H
#define TAMRIK_IMAGE_PAGE_SCALER_H

#include <stdbool.h>
#include <stddef.h>

#include "image/resampling.h"
#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scales an 8-bit page of 1 or 3 interleaved channels (rows back to back)
 * into dstImage, which holds dstW x dstH x channels bytes. With equal sizes
 * the destination is not written. */
void ScaleDownPage(void *srcImage, int srcW, int srcH, int channels, void *dstImage, int dstW,
                   int dstH);
/* ScaleDownPage with a result: SCAN_STATUS_GOOD when the page was scaled (or
 * the sizes are equal), SCAN_STATUS_INVAL for a size below 1 or a channel
 * count other than 1 or 3 (nothing written), SCAN_STATUS_NO_MEM when the
 * working memory could not be had (the destination is then incomplete). */
SCAN_Status ScaleDownPageChecked(const void *srcImage, int srcW, int srcH, int channels,
                                 void *dstImage, int dstW, int dstH);

/* The engine behind ScaleDownPage. Each returns false when its working
 * memory could not be had; the passes write nothing for channel counts other
 * than 1 or 3. */
bool ResizeEngineScale(void *src, unsigned int src_width, unsigned int src_height,
                       unsigned int channels, void *dst, unsigned int dst_width,
                       unsigned int dst_height);
bool ResizeEngineHorizontalFilter(FilterFunc filter, void *src, unsigned int height,
                                  unsigned int src_width, unsigned int channels, void *dst,
                                  unsigned int dst_width);
bool ResizeEngineVerticalFilter(FilterFunc filter, void *src, unsigned int width,
                                unsigned int src_height, unsigned int channels, void *dst,
                                unsigned int dst_height);

#ifdef __cplusplus
}

namespace imageproc
{

// How a page is scaled; the defaults are what ScaleDownPage uses.
struct ScaleOptions {
    // Threads that share a pass, the caller's included; 0 picks up to 4.
    unsigned int threads = 0;
    // Allocates the intermediate image (released with free); null:
    // AllocatePageBlock.
    void *(*allocate)(size_t bytes) = nullptr;
    // Use the portable passes even where the processor has AVX2.
    bool portable = false;
};

SCAN_Status ScalePage(const void *src, unsigned int src_width, unsigned int src_height,
                      unsigned int channels, void *dst, unsigned int dst_width,
                      unsigned int dst_height, const ScaleOptions &options);
bool HorizontalPass(FilterFunc filter, const void *src, unsigned int height, unsigned int src_width,
                    unsigned int channels, void *dst, unsigned int dst_width,
                    const ScaleOptions &options);
bool VerticalPass(FilterFunc filter, const void *src, unsigned int width, unsigned int src_height,
                  unsigned int channels, void *dst, unsigned int dst_height,
                  const ScaleOptions &options);

} // namespace imageproc
#endif

#endif
