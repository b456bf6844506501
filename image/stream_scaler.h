/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Page scaling row by row: the rows of a page go in as they arrive and the
 * scaled rows come out as soon as the rows they need are in, equal bit for
 * bit to what the whole-page scaler makes of the same page. */
#ifndef TAMRIK_IMAGE_STREAM_SCALER_H
#define TAMRIK_IMAGE_STREAM_SCALER_H

#include <stddef.h>
#include <stdint.h>

#include "image/page_scaler.h"
#include "velkor_types.h"

#ifdef __cplusplus
namespace imageproc
{

// Receives destination row y (dst_width x channels bytes, valid during the
// call only); rows come in order, each once. Returning false stops the page.
typedef bool (*ScaledRowSink)(void *ctx, const uint8_t *row, unsigned int y);

// Scales one page from source rows handed in order, with the kernel and the
// order of passes that ScalePage picks for the same sizes. It holds only a
// window of rows: the rows the vertical pass still needs (source rows, or
// for a page that is reduced in width the rows after the horizontal pass)
// and, for the horizontal pass, a batch of rows. With one thread a batch is
// one strip of the horizontal pass (8 rows); with more threads a batch is
// several strips, shared among the threads, and the vertical pass waits for
// a batch of source rows before it computes the rows they complete. The
// helper threads are started with the scaler and kept until it goes; the
// sink is always called on the thread that calls Push and Finish. With
// equal sizes each row goes to the sink as it comes.
//
// Nothing here throws. After a failure (no memory, a refused row) every
// later call answers the same status.
class StreamScaler
{
  public:
    // Prepares a page of src_width x src_height with 1 or 3 interleaved
    // channels, scaled to dst_width x dst_height. options.threads and
    // options.portable mean what they mean to ScalePage; options.allocate,
    // when set, provides the row buffers (released with free). status()
    // tells the outcome: SCAN_STATUS_INVAL for a size below 1 or another
    // channel count, SCAN_STATUS_NO_MEM when the working memory could not be
    // had.
    StreamScaler(unsigned int src_width, unsigned int src_height, unsigned int channels,
                 unsigned int dst_width, unsigned int dst_height, const ScaleOptions &options,
                 ScaledRowSink sink, void *ctx);
    ~StreamScaler();
    StreamScaler(const StreamScaler &) = delete;
    StreamScaler &operator=(const StreamScaler &) = delete;

    // SCAN_STATUS_GOOD while the page goes on; otherwise what stopped it.
    SCAN_Status status() const
    {
        return status_;
    }

    // Takes the next source row (src_width x channels bytes; it may be
    // reused once Push returns) and passes on every destination row that
    // can now be computed. SCAN_STATUS_INVAL for a row past the page's
    // last, SCAN_STATUS_CANCELLED once the sink refused a row.
    SCAN_Status Push(const uint8_t *row);

    // After the last source row: passes on the destination rows that are
    // left. SCAN_STATUS_INVAL when rows are missing (nothing more goes out).
    SCAN_Status Finish();

    unsigned int rows_in() const
    {
        return rows_in_;
    }
    unsigned int rows_out() const
    {
        return rows_out_;
    }

  private:
    // The horizontal pass over a batch of rows lying back to back.
    struct Horizontal;
    // The vertical pass over a ring of rows.
    struct Vertical;
    // Threads that share the passes, kept for the page.
    class Helpers;

    SCAN_Status Prepare(const ScaleOptions &options);
    uint8_t *Allocate(size_t bytes);
    bool Emit(const uint8_t *row);
    bool EmitRows(const uint8_t *rows, unsigned int count, size_t pitch);
    // Runs the horizontal pass over the first `count` rows of its input
    // batch and hands on the results.
    bool FlushHorizontal(unsigned int count);
    // Computes the vertical rows that the rows in so far complete.
    bool DrainVertical(unsigned int rows_available);
    SCAN_Status Fail(SCAN_Status status);

    const unsigned int src_width_, src_height_, channels_, dst_width_, dst_height_;
    const ScaledRowSink sink_;
    void *const ctx_;
    void *(*allocate_)(size_t) = nullptr;
    bool portable_ = false;
    // The parts a batch is cut into: the caller's and one per helper.
    unsigned int threads_ = 1;
    // Rows per batch of the horizontal pass.
    unsigned int batch_ = 1;
    // Horizontal pass first (a reduction in width), or vertical first.
    bool horizontal_first_ = false;
    Helpers *helpers_ = nullptr;
    Horizontal *horizontal_ = nullptr;
    Vertical *vertical_ = nullptr;
    unsigned int rows_in_ = 0, rows_out_ = 0;
    SCAN_Status status_ = SCAN_STATUS_GOOD;
};

} // namespace imageproc
#endif

#endif
