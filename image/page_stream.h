/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// One page on its way to the front end, row by row: the rows the decoder
// makes of the device's stream are scaled to the resolution asked for (the
// same bytes as the whole-page scaler gives), packed to one bit per pixel
// for black and white, and doubled for a page scanned at 1200 x 600 dpi, and
// each finished row goes to a sink as soon as it is made.
#ifndef TAMRIK_IMAGE_PAGE_STREAM_H
#define TAMRIK_IMAGE_PAGE_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include <sane/sane.h>

#include "image/line_art.h"
#include "image/stream_scaler.h"

namespace tamrik
{

// The page the device sent, and what the front end gets of it.
struct PageShape {
    uint32_t width = 0, height = 0, channels = 0; // the frame, at device resolution
    uint32_t out_width = 0, out_height = 0;       // after scaling (rows not doubled)
    bool black_white = false;                     // packed to one bit per pixel
    bool doubled = false;                         // each row goes out twice
    SANE_Parameters params{};                     // the page's own size
};

// The shape of a frame of width x height pixels with `channels` channels,
// scanned at x_dpi x y_dpi and asked for at `requested` dpi. Both axes are
// scaled by requested / x_dpi (a page of 1200 x 600 dpi keeps its 2:1
// pixels and has its rows doubled instead). pixels_per_line counts only
// pixels the device scanned; a black-and-white line is rounded up to whole
// bytes with white. SANE_STATUS_IO_ERROR for a frame too small for the
// resolution, SANE_STATUS_NO_MEM for one too large for the parameters.
SANE_Status ShapePage(uint32_t width, uint32_t height, uint32_t channels, unsigned int requested,
                      unsigned int x_dpi, unsigned int y_dpi, bool black_white, PageShape *shape);

class PageStream
{
  public:
    // Receives one finished line of params.bytes_per_line bytes; false stops
    // the page.
    using LineSink = bool (*)(void *ctx, const uint8_t *line, size_t bytes);

    PageStream(const PageShape &shape, LineSink sink, void *ctx);
    ~PageStream();
    PageStream(const PageStream &) = delete;
    PageStream &operator=(const PageStream &) = delete;

    // GOOD while the page goes on; NO_MEM when the scaler's memory could not
    // be had, IO_ERROR after a refused row or a missing one at the end.
    SANE_Status status() const
    {
        return status_;
    }
    // The next row of the frame (width x channels bytes).
    SANE_Status Push(const uint8_t *row);
    // After the last row of the frame: the rows still held go out.
    SANE_Status Finish();
    // The lines that went to the sink.
    uint32_t lines_out() const
    {
        return lines_out_;
    }

  private:
    static bool TakeScaled(void *ctx, const uint8_t *row, unsigned int y);
    bool Emit(const uint8_t *row);

    const PageShape shape_;
    const LineSink sink_;
    void *const ctx_;
    std::unique_ptr<imageproc::StreamScaler> scaler_;
    imageproc::LineArtPacker packer_;
    std::vector<uint8_t> packed_;
    uint32_t lines_out_ = 0;
    SANE_Status status_ = SANE_STATUS_GOOD;
};

} // namespace tamrik

#endif
