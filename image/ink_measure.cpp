/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/ink_measure.h"

#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

namespace
{

// The measure's resolution: fine enough to keep a pencil stroke, coarse
// enough to be quick and small.
constexpr unsigned kMeasureDpi = 150;
// Left out on each side.
constexpr double kMarginMm = 5.0;
// A mark no larger than this (in square millimetres) is taken for dust.
constexpr double kSpeckMm2 = 0.5;
// How far a level lies from the paper's before it counts as ink: more than
// the grain of the paper and what shows through from the other side.
constexpr int kInkContrast = 48;
// Paper darker than this is no paper: the page is covered all over.
constexpr int kDarkestPaper = 64;
// A page with ink on this share of its area or more is not blank.
constexpr double kBlankShare = 0.001;

constexpr size_t kReadBytes = 32768;

// The stream through the caller's copy function; an end-of-image marker
// once it has ended, which a stream that ended early then runs into.
struct Source {
    jpeg_source_mgr pub; // first, so that the library's pointer is ours too
    const tamrik::StreamCopy *copy;
    size_t offset;
    bool ran_out; // the library asked for more after the stream's end
    JOCTET buffer[kReadBytes];
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

Source *source_of(j_decompress_ptr cinfo)
{
    return reinterpret_cast<Source *>(cinfo->src);
}

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo)
{
    Source *src = source_of(cinfo);
    const size_t n = src->ran_out ? 0
                                  : (*src->copy)(src->offset, reinterpret_cast<char *>(src->buffer),
                                                 sizeof src->buffer);
    if (n == 0) {
        src->ran_out = true;
        src->pub.next_input_byte = kEndOfImage;
        src->pub.bytes_in_buffer = sizeof kEndOfImage;
        return TRUE;
    }
    src->offset += std::min(n, sizeof src->buffer);
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = std::min(n, sizeof src->buffer);
    return TRUE;
}

// What lies past the buffer is skipped by its offset, unread.
void skip_input_data(j_decompress_ptr cinfo, long num_bytes)
{
    if (num_bytes <= 0)
        return;
    Source *src = source_of(cinfo);
    const size_t n = static_cast<size_t>(num_bytes);
    if (n <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += n;
        src->pub.bytes_in_buffer -= n;
        return;
    }
    if (!src->ran_out)
        src->offset += n - src->pub.bytes_in_buffer;
    src->pub.bytes_in_buffer = 0;
}

void term_source(j_decompress_ptr) {}

// The library's fatal exit returns to the measure; its messages are the
// page decode's to report, not the measure's, but any warning (data that is
// corrupt or ends early) makes the measure void.
struct Errors {
    jpeg_error_mgr pub; // first, as for the source
    jmp_buf escape;
    bool warned;
};

[[noreturn]] void error_exit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<Errors *>(cinfo->err)->escape, 1);
}

void emit_message(j_common_ptr cinfo, int msg_level)
{
    if (msg_level < 0)
        reinterpret_cast<Errors *>(cinfo->err)->warned = true;
}

// The page at the reduced scale, one level per pixel, and its resolution.
struct Levels {
    std::vector<uint8_t> level;
    size_t width = 0, height = 0;
    double x_dpi = 0, y_dpi = 0;
    uint8_t &at(size_t x, size_t y)
    {
        return level[y * width + x];
    }
};

// What one decode holds, in plain storage: a fatal library error leaves the
// decode by longjmp from inside any library call, so nothing here has a
// destructor to skip; release() frees what is there.
struct Decode {
    jpeg_decompress_struct cinfo;
    Errors err;
    Source *source;
    unsigned char *row;
    bool created;
};

void release(Decode &d)
{
    if (d.created)
        jpeg_destroy_decompress(&d.cinfo);
    free(d.row);
    free(d.source);
}

bool cancelled(const std::atomic<bool> *cancel)
{
    return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

// The scale (in eighths) that brings the page near the measure's resolution.
unsigned scale_num(const tamrik::InkPage &page)
{
    const unsigned dpi = std::min(page.x_dpi, page.y_dpi);
    if (dpi == 0)
        return 8;
    return std::clamp((8 * kMeasureDpi + dpi - 1) / dpi, 1u, 8u);
}

bool frame_fits(const jpeg_decompress_struct &cinfo, const tamrik::InkPage &page)
{
    if (cinfo.num_components != 1 && cinfo.num_components != 3)
        return false;
    return (page.max_width == 0 || cinfo.image_width <= page.max_width) &&
           (page.max_height == 0 || cinfo.image_height <= page.max_height);
}

// The level of each pixel of a row: the gray, or the darkest sample.
void take_row(const unsigned char *row, int components, uint8_t *out, size_t width)
{
    if (components == 1) {
        std::copy(row, row + width, out);
        return;
    }
    for (size_t x = 0; x < width; ++x, row += 3)
        out[x] = std::min({row[0], row[1], row[2]});
}

bool allocate(Levels *levels, const jpeg_decompress_struct &cinfo, const tamrik::InkPage &page)
{
    levels->width = cinfo.output_width;
    levels->height = cinfo.output_height;
    levels->x_dpi = double(page.x_dpi) * cinfo.output_width / cinfo.image_width;
    levels->y_dpi = double(page.y_dpi) * cinfo.output_height / cinfo.image_height;
    try {
        levels->level.resize(levels->width * levels->height);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Decodes the whole stream into levels. False when it cannot be decoded
// whole from its own data, its frame is not the page's, or a cancel came.
bool decode_levels(Decode &d, const tamrik::InkPage &page, const std::atomic<bool> *cancel,
                   Levels *levels)
{
    j_decompress_ptr cinfo = &d.cinfo;
    cinfo->err = jpeg_std_error(&d.err.pub);
    d.err.pub.error_exit = error_exit;
    d.err.pub.emit_message = emit_message;
    if (setjmp(d.err.escape) != 0)
        return false;
    jpeg_create_decompress(cinfo);
    d.created = true;
    jpeg_source_mgr *src = &d.source->pub;
    src->init_source = init_source;
    src->fill_input_buffer = fill_input_buffer;
    src->skip_input_data = skip_input_data;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = term_source;
    cinfo->src = src;

    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK || !frame_fits(*cinfo, page))
        return false;
    cinfo->out_color_space = cinfo->num_components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    cinfo->scale_num = scale_num(page);
    cinfo->scale_denom = 8;
    cinfo->do_fancy_upsampling = FALSE;
    jpeg_start_decompress(cinfo);
    if (!allocate(levels, *cinfo, page))
        return false;
    d.row = static_cast<unsigned char *>(
        malloc(size_t(cinfo->output_width) * size_t(cinfo->output_components)));
    if (d.row == nullptr)
        return false;
    while (cinfo->output_scanline < cinfo->output_height) {
        if (cancelled(cancel))
            return false;
        JSAMPROW row = d.row;
        const size_t y = cinfo->output_scanline;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1)
            return false;
        take_row(d.row, cinfo->output_components, &levels->at(0, y), levels->width);
    }
    jpeg_finish_decompress(cinfo);
    return !d.err.warned && !d.source->ran_out;
}

// The part of the page inside the margin.
struct Inner {
    size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint64_t area() const
    {
        return x1 > x0 && y1 > y0 ? uint64_t(x1 - x0) * (y1 - y0) : 0;
    }
};

Inner inner_of(const Levels &l)
{
    const auto margin = [](double dpi) {
        return static_cast<size_t>(lround(kMarginMm * dpi / 25.4));
    };
    const size_t mx = margin(l.x_dpi), my = margin(l.y_dpi);
    Inner r;
    if (l.width <= 2 * mx || l.height <= 2 * my)
        return r;
    r.x0 = mx;
    r.y0 = my;
    r.x1 = l.width - mx;
    r.y1 = l.height - my;
    return r;
}

// The level most of the page has: the median inside the margin, of every
// other pixel of every other row (as good a median, for a quarter of the
// work).
int paper_level(const Levels &l, const Inner &r)
{
    std::array<uint64_t, 256> count{};
    uint64_t samples = 0;
    for (size_t y = r.y0; y < r.y1; y += 2) {
        const uint8_t *row = &l.level[y * l.width];
        for (size_t x = r.x0; x < r.x1; x += 2)
            ++count[row[x]];
        samples += (r.x1 - r.x0 + 1) / 2;
    }
    uint64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
        seen += count[v];
        if (2 * seen >= samples)
            return v;
    }
    return 255;
}

// Counts the ink of the page: marks (pixels of ink joined across sides and
// corners) larger than a speck. Each mark is erased as it is counted. The
// count stops once it reaches the limit, so that the work and the memory
// stay small on a page that is plainly not blank.
class InkCount
{
  public:
    InkCount(Levels &l, const Inner &r, int paper, uint64_t speck, uint64_t limit)
        : l_(l), r_(r), paper_(paper), speck_(speck), limit_(limit)
    {
        for (int v = 0; v < 256; ++v)
            ink_[v] = std::abs(v - paper) > kInkContrast;
    }

    uint64_t Count()
    {
        uint64_t ink = 0;
        for (size_t y = r_.y0; y < r_.y1 && ink < limit_; ++y) {
            const uint8_t *row = &l_.level[y * l_.width];
            for (size_t x = r_.x0; x < r_.x1 && ink < limit_; ++x) {
                if (!ink_[row[x]])
                    continue;
                const uint64_t size = TakeMark(x, y, limit_ - ink);
                if (size > speck_)
                    ink += size;
            }
        }
        return std::min(ink, limit_);
    }

  private:
    bool IsInk(size_t x, size_t y)
    {
        return ink_[l_.at(x, y)];
    }
    void Push(size_t x, size_t y)
    {
        l_.at(x, y) = static_cast<uint8_t>(paper_);
        stack_.push_back(y * l_.width + x);
    }
    // Erases the mark at (x, y) and gives its size; stops once the mark is
    // larger than a speck and at least `enough`.
    uint64_t TakeMark(size_t x, size_t y, uint64_t enough)
    {
        const uint64_t stop = std::max(enough, speck_ + 1);
        uint64_t size = 0;
        stack_.clear();
        Push(x, y);
        while (!stack_.empty() && size < stop) {
            const size_t at = stack_.back();
            stack_.pop_back();
            ++size;
            const size_t px = at % l_.width, py = at / l_.width;
            for (size_t ny = std::max(py, r_.y0 + 1) - 1; ny <= std::min(py + 1, r_.y1 - 1); ++ny)
                for (size_t nx = std::max(px, r_.x0 + 1) - 1; nx <= std::min(px + 1, r_.x1 - 1);
                     ++nx)
                    if (IsInk(nx, ny))
                        Push(nx, ny);
        }
        return size;
    }

    Levels &l_;
    const Inner r_;
    const int paper_;
    const uint64_t speck_, limit_;
    std::array<bool, 256> ink_{}; // the levels that are ink on this paper
    std::vector<size_t> stack_;
};

tamrik::InkMeasure measure_levels(Levels &l)
{
    tamrik::InkMeasure m;
    const Inner r = inner_of(l);
    m.area = r.area();
    if (m.area == 0)
        return m;
    m.paper = paper_level(l, r);
    m.limit = std::max<uint64_t>(1, static_cast<uint64_t>(ceil(double(m.area) * kBlankShare)));
    const double pixel_mm2 = (25.4 / l.x_dpi) * (25.4 / l.y_dpi);
    const auto speck = static_cast<uint64_t>(kSpeckMm2 / pixel_mm2);
    try {
        m.ink = InkCount(l, r, m.paper, speck, m.limit).Count();
    } catch (const std::bad_alloc &) {
        return tamrik::InkMeasure{};
    }
    m.measured = true;
    return m;
}

} // namespace

namespace tamrik
{

bool InkMeasure::blank() const
{
    return measured && paper >= kDarkestPaper && ink < limit;
}

double InkMeasure::percent() const
{
    return area > 0 ? 100.0 * double(ink) / double(area) : 0.0;
}

InkMeasure MeasureInk(const StreamCopy &copy, const InkPage &page, const std::atomic<bool> *cancel)
{
    Decode d{};
    d.source = static_cast<Source *>(calloc(1, sizeof(Source)));
    if (d.source == nullptr)
        return InkMeasure{};
    d.source->copy = &copy;
    Levels levels;
    const bool decoded = decode_levels(d, page, cancel, &levels);
    release(d);
    if (!decoded || levels.x_dpi <= 0 || levels.y_dpi <= 0)
        return InkMeasure{};
    return measure_levels(levels);
}

} // namespace tamrik
