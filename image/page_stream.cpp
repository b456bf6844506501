/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/page_stream.h"

#include <algorithm>
#include <limits>
#include <new>

#include "common/debugtool.h"
#include "common/device_facts.h"
#include "image/page_prepare.h"

namespace tamrik
{

// Works out all the output figures from the page's size alone, before any row exists. PageStream
// later sizes its buffers and checks its line count against them, so a shape should be used only
// after SANE_STATUS_GOOD.
SANE_Status ShapePage(uint32_t width, uint32_t height, uint32_t channels, unsigned int requested,
                      unsigned int x_dpi, unsigned int y_dpi, bool black_white, PageShape *shape)
{
    PageShape &s = *shape;
    // Clears what an earlier call left, so on failure the output size and params hold defaults
    // rather than old figures.
    s = PageShape{};
    s.width = width;
    s.height = height;
    s.channels = channels;
    // A colour page asked for in black and white stays at 8 bits, as only a single channel can be
    // packed.
    s.black_white = black_white && channels == 1;
    s.doubled = RowsDoubled(x_dpi, y_dpi);
    uint64_t out_w = 0, out_h = 0;
    // Both axes scale by x_dpi. A 1200 x 600 dpi page of 10200 x 6600 asked for at 600 becomes
    // 5100 x 3300, and doubling its rows gives 6600 lines.
    imageproc::ScaledSize(width, height, requested, x_dpi, &out_w, &out_h);
    DBG_INFO("dst_img.img_width=%d, dst_img.img_height=%d\n",
             static_cast<int>(std::min<uint64_t>(out_w, INT32_MAX)),
             static_cast<int>(std::min<uint64_t>(out_h, INT32_MAX)));
    // A page from the device too small for its own resolution.
    if (width < 1 || height < 1 || out_w < 1 || out_h < 1)
        return SANE_STATUS_IO_ERROR;
    const uint64_t lines = s.doubled ? 2 * out_h : out_h;
    // Packed rows round up to whole bytes: 20 pixels take (20 + 7) / 8 = 3 bytes. PackBlackWhite,
    // by contrast, drops the odd pixels.
    const uint64_t bytes_per_line = s.black_white ? (out_w + 7) / 8 : out_w * channels;
    constexpr uint64_t kMax = std::numeric_limits<SANE_Int>::max();
    // Tested in 64 bits, after doubling and multiplying by channels, so that the casts below keep
    // their values.
    if (out_w > kMax || lines > kMax || bytes_per_line > kMax)
        return SANE_STATUS_NO_MEM;
    s.out_width = static_cast<uint32_t>(out_w);
    s.out_height = static_cast<uint32_t>(out_h);
    SANE_Parameters &p = s.params;
    p.format = channels == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    p.last_frame = SANE_TRUE;
    p.depth = s.black_white ? 1 : 8;
    p.pixels_per_line = static_cast<SANE_Int>(out_w);
    p.bytes_per_line = static_cast<SANE_Int>(bytes_per_line);
    p.lines = static_cast<SANE_Int>(lines);
    return SANE_STATUS_GOOD;
}

// Lack of memory is kept in status_ instead of thrown, and the first Push or Finish returns it.
// Without a size change there is no scaler, and rows go straight to Emit.
PageStream::PageStream(const PageShape &shape, LineSink sink, void *ctx)
    : shape_(shape), sink_(sink), ctx_(ctx)
{
    try {
        if (shape_.black_white)
            packed_.resize(static_cast<size_t>(shape_.params.bytes_per_line));
        if (shape_.out_width != shape_.width || shape_.out_height != shape_.height) {
            // On the decoder's thread alone: helper threads would take more
            // processor time than they save in wall time, and their batches
            // of rows far more memory.
            imageproc::ScaleOptions options;
            options.threads = 1;
            // The scaler keeps this object's address for its callback, so the stream must not move
            // while the scaler exists.
            scaler_ = std::make_unique<imageproc::StreamScaler>(
                shape_.width, shape_.height, shape_.channels, shape_.out_width, shape_.out_height,
                options, TakeScaled, this);
            if (scaler_->status() != SCAN_STATUS_GOOD)
                status_ = scaler_->status() == SCAN_STATUS_NO_MEM ? SANE_STATUS_NO_MEM
                                                                  : SANE_STATUS_IO_ERROR;
        }
    } catch (const std::bad_alloc &) {
        status_ = SANE_STATUS_NO_MEM;
    }
}

PageStream::~PageStream() = default;

bool PageStream::TakeScaled(void *ctx, const uint8_t *row, unsigned int /*y*/)
{
    return static_cast<PageStream *>(ctx)->Emit(row);
}

// Sends one finished row to the sink. Packing is done once, before the loop, so both copies of a
// doubled row are the same bytes. A refusal from the sink stops at once, and that line is not
// counted.
bool PageStream::Emit(const uint8_t *row)
{
    const uint8_t *line = row;
    if (shape_.black_white) {
        packer_.PackLine(row, shape_.out_width, packed_.data());
        line = packed_.data();
    }
    const size_t bytes = static_cast<size_t>(shape_.params.bytes_per_line);
    for (int copy = shape_.doubled ? 2 : 1; copy > 0; --copy) {
        if (!sink_(ctx_, line, bytes))
            return false;
        ++lines_out_;
    }
    return true;
}

// The first failure sticks: later calls return it without touching the row. With a scaler, output
// rows come through TakeScaled at its own pace, not one for each Push.
SANE_Status PageStream::Push(const uint8_t *row)
{
    if (status_ != SANE_STATUS_GOOD)
        return status_;
    if (scaler_) {
        const SCAN_Status pushed = scaler_->Push(row);
        if (pushed != SCAN_STATUS_GOOD)
            status_ = pushed == SCAN_STATUS_NO_MEM ? SANE_STATUS_NO_MEM : SANE_STATUS_IO_ERROR;
    } else if (!Emit(row)) {
        status_ = SANE_STATUS_IO_ERROR;
    }
    return status_;
}

// Call it once, after the last row, so that the scaler can complete its output before the lines
// are counted.
SANE_Status PageStream::Finish()
{
    if (status_ != SANE_STATUS_GOOD)
        return status_;
    if (scaler_ && scaler_->Finish() != SCAN_STATUS_GOOD)
        status_ = SANE_STATUS_IO_ERROR;
    // Both sides count doubled rows: 3300 rows sent twice must make 6600. A page that ended early
    // falls short here and becomes an error rather than a short image.
    if (status_ == SANE_STATUS_GOOD && lines_out_ != static_cast<uint32_t>(shape_.params.lines))
        status_ = SANE_STATUS_IO_ERROR;
    return status_;
}

} // namespace tamrik
