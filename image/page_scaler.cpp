/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/page_scaler.h"

#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "image/page_block.h"
#include "image/scale_passes.h"
#include "image/work_split.h"

// Which kernel and which passes a page takes, and the memory between the
// passes; the passes themselves are in scale_passes.

namespace imageproc
{

// Resizes each row from src_width to dst_width and leaves the height alone. The weights are
// computed once per call and shared by all strips; false means that the table or a strip failed.
bool HorizontalPass(FilterFunc filter, const void *src, unsigned int height, unsigned int src_width,
                    unsigned int channels, void *dst, unsigned int dst_width,
                    const ScaleOptions &options)
{
    WeightsTable table(filter, dst_width, src_width);
    if (!table.ok())
        return false;
    // Nothing to write counts as success, so a true result alone does not prove that dst was
    // filled; ScalePage refuses such channel counts before it gets here.
    if ((channels != 1 && channels != 3) || height == 0)
        return true;

    const HorizontalJob job =
        MakeHorizontalJob(table, src, height, src_width, channels, dst, dst_width);
    // Rounded up, so a height that is not a multiple of kStripRows gets a last, shorter strip.
    const unsigned int strips = (height + kStripRows - 1) / kStripRows;
    const unsigned int n =
        PickThreads(options.threads, size_t(height) * dst_width * channels, strips);
    // The lambda holds references to the local job and options, so the strips have to be finished
    // before this function returns.
    return RunSplit(strips, n, [&](unsigned int begin, unsigned int end) {
        return HorizontalStrips(job, begin, end, options.portable);
    });
}

// Resizes each column from src_height to dst_height and keeps the row length. The work is divided
// by single output rows rather than by strips.
bool VerticalPass(FilterFunc filter, const void *src, unsigned int width, unsigned int src_height,
                  unsigned int channels, void *dst, unsigned int dst_height,
                  const ScaleOptions &options)
{
    WeightsTable table(filter, dst_height, src_height);
    if (!table.ok())
        return false;
    if ((channels != 1 && channels != 3) || width == 0)
        return true;

    // The job points into the local weights table, which must outlive the split below. A row has
    // width x channels bytes in both source and destination, since this pass does not change the
    // width.
    const VerticalJob job = {table.records(),
                             table.quick(),
                             static_cast<const uint8_t *>(src),
                             static_cast<uint8_t *>(dst),
                             size_t(width) * channels,
                             nullptr,
                             0};
    const unsigned int n = PickThreads(options.threads, size_t(dst_height) * job.pitch, dst_height);
    // VerticalRows reports no failure, so the ranges answer true whatever they did.
    return RunSplit(dst_height, n, [&](unsigned int begin, unsigned int end) {
        VerticalRows(job, begin, end, options.portable);
        return true;
    });
}

// Width alone picks the filter and the order: wider means Lanczos3 with the vertical pass first,
// otherwise bicubic with the horizontal pass first. A page that gets wider but shorter is thus
// still done with Lanczos3 on both axes. An axis that keeps its size is skipped, and the single
// pass left writes straight into dst.
SCAN_Status ScalePage(const void *src, unsigned int src_width, unsigned int src_height,
                      unsigned int channels, void *dst, unsigned int dst_width,
                      unsigned int dst_height, const ScaleOptions &options)
{
    if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0 ||
        (channels != 1 && channels != 3))
        return SCAN_STATUS_INVAL;
    // Success without a write: a caller that needs the pixels in dst has to handle equal sizes
    // itself.
    if (dst_width == src_width && dst_height == src_height)
        return SCAN_STATUS_GOOD;

    // The sizes and channels were checked above, so a pass that returns false is reported as lack
    // of memory.
    auto status = [](bool ok) { return ok ? SCAN_STATUS_GOOD : SCAN_STATUS_NO_MEM; };
    // The intermediate image holds what the first pass writes.
    auto intermediate = [&](unsigned int width, unsigned int height) {
        // Widening the first factor makes the whole product size_t arithmetic rather than 32-bit,
        // where a large page could wrap.
        const size_t bytes = size_t(width) * height * channels;
        void *block = options.allocate ? options.allocate(bytes) : AllocatePageBlock(bytes);
        // The block is released with free on every return, so a custom allocate has to hand out
        // memory that free accepts.
        return std::unique_ptr<uint8_t, decltype(&free)>(static_cast<uint8_t *>(block), free);
    };

    if (dst_width > src_width) {
        if (dst_height == src_height)
            return status(HorizontalPass(Lanczos3Filter, src, src_height, src_width, channels, dst,
                                         dst_width, options));
        // Already at the final height but still at the source width: 500 x 1000 to 1000 x 2000
        // goes through 500 x 2000.
        auto tmp = intermediate(src_width, dst_height);
        if (!tmp)
            return SCAN_STATUS_NO_MEM;
        // The && keeps the second pass from reading an intermediate image that the first failed to
        // fill; dst is then untouched. If the second pass fails, dst may be partly written.
        return status(VerticalPass(Lanczos3Filter, src, src_width, src_height, channels, tmp.get(),
                                   dst_height, options) &&
                      HorizontalPass(Lanczos3Filter, tmp.get(), dst_height, src_width, channels,
                                     dst, dst_width, options));
    }
    if (dst_width == src_width)
        return status(VerticalPass(BicubicFilter, src, src_width, src_height, channels, dst,
                                   dst_height, options));
    if (dst_height == src_height)
        return status(HorizontalPass(BicubicFilter, src, src_height, src_width, channels, dst,
                                     dst_width, options));
    // Here the width is final and the height is still the source's: 1000 x 2000 to 500 x 1000 goes
    // through 500 x 2000.
    auto tmp = intermediate(dst_width, src_height);
    if (!tmp)
        return SCAN_STATUS_NO_MEM;
    return status(HorizontalPass(BicubicFilter, src, src_height, src_width, channels, tmp.get(),
                                 dst_width, options) &&
                  VerticalPass(BicubicFilter, tmp.get(), dst_width, src_height, channels, dst,
                               dst_height, options));
}

} // namespace imageproc

extern "C" {

bool ResizeEngineHorizontalFilter(FilterFunc filter, void *src, unsigned int height,
                                  unsigned int src_width, unsigned int channels, void *dst,
                                  unsigned int dst_width)
{
    return imageproc::HorizontalPass(filter, src, height, src_width, channels, dst, dst_width,
                                     imageproc::ScaleOptions());
}

bool ResizeEngineVerticalFilter(FilterFunc filter, void *src, unsigned int width,
                                unsigned int src_height, unsigned int channels, void *dst,
                                unsigned int dst_height)
{
    return imageproc::VerticalPass(filter, src, width, src_height, channels, dst, dst_height,
                                   imageproc::ScaleOptions());
}

// Folds the status into a bool, so a zero size, an unsupported channel count and lack of memory
// all come back as the same false. Equal sizes give true with dst unwritten.
bool ResizeEngineScale(void *src, unsigned int src_width, unsigned int src_height,
                       unsigned int channels, void *dst, unsigned int dst_width,
                       unsigned int dst_height)
{
    return imageproc::ScalePage(src, src_width, src_height, channels, dst, dst_width, dst_height,
                                imageproc::ScaleOptions()) == SCAN_STATUS_GOOD;
}

SCAN_Status ScaleDownPageChecked(const void *srcImage, int srcW, int srcH, int channels,
                                 void *dstImage, int dstW, int dstH)
{
    // Has to come before the casts: -1 as unsigned is 4294967295, which would pass ScalePage's
    // test for zero.
    if (srcW < 1 || srcH < 1 || dstW < 1 || dstH < 1 || channels < 1)
        return SCAN_STATUS_INVAL;
    return imageproc::ScalePage(srcImage, (unsigned int)srcW, (unsigned int)srcH,
                                (unsigned int)channels, dstImage, (unsigned int)dstW,
                                (unsigned int)dstH, imageproc::ScaleOptions());
}

// Drops the status, so a caller that must know whether dstImage was filled has to use
// ScaleDownPageChecked.
void ScaleDownPage(void *srcImage, int srcW, int srcH, int channels, void *dstImage, int dstW,
                   int dstH)
{
    ScaleDownPageChecked(srcImage, srcW, srcH, channels, dstImage, dstW, dstH);
}

} // extern "C"
