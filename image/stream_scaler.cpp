/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/stream_scaler.h"

#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "image/resampling.h"
#include "image/scale_passes.h"
#include "image/work_split.h"

// The passes are those of the whole-page scaler (scale_passes), with the
// same weight tables; only the rows they are given differ. The horizontal
// pass works on strips of rows that never mix, so a batch of rows gives the
// rows that the whole page would. The vertical pass computes a destination
// row from the source rows its weights cover; here they come from a ring
// that holds the rows the next destination rows still need.
//
// Why the ring is large enough: after the vertical pass has computed every
// row it can, the next destination row y needs a row not yet in, so the
// rows in from Left(y) on are fewer than the window of the table. Left
// never decreases with y, so the rows below it are done with. A batch of
// new rows then fits beside those in a ring of (window - 1 + batch) rows.

namespace imageproc
{

namespace
{

// Strips of the horizontal pass in a batch, per thread, when threads share
// the work: enough to make starting the threads worth it.
constexpr unsigned int kStripsPerThread = 8;
constexpr unsigned int kMaxThreads = 16;

unsigned int round_up(unsigned int n, unsigned int to)
{
    return (n + to - 1) / to * to;
}

unsigned int lesser(unsigned int a, unsigned int b)
{
    return a < b ? a : b;
}

} // namespace

// Each helper runs its part of every job posted, the caller part 0; a job
// ends when every part has. Starting threads once per page rather than once
// per batch is what lets a batch be small.
class StreamScaler::Helpers
{
  public:
    typedef void (*Part)(void *ctx, unsigned int part);

    ~Helpers()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        go_.notify_all();
        for (unsigned int i = 0; i < count_; ++i)
            threads_[i].join();
    }

    // Starts up to `wanted` - 1 helpers; the parts of a job, at least 1.
    unsigned int Start(unsigned int wanted)
    {
        while (count_ + 1 < wanted && count_ + 1 < kMaxThreads) {
            try {
                threads_[count_] = std::thread(&Helpers::Loop, this, count_ + 1);
            } catch (...) {
                break;
            }
            ++count_;
        }
        return count_ + 1;
    }

    template <typename Work> void Run(Work &work)
    {
        Post([](void *ctx, unsigned int part) { (*static_cast<Work *>(ctx))(part); }, &work);
    }

  private:
    void Post(Part part, void *ctx)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            part_ = part;
            ctx_ = ctx;
            pending_ = count_;
            ++job_;
        }
        go_.notify_all();
        part(ctx, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
    }

    void Loop(unsigned int index)
    {
        unsigned long seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            go_.wait(lock, [&] { return stop_ || job_ != seen; });
            if (stop_)
                return;
            seen = job_;
            const Part part = part_;
            void *const ctx = ctx_;
            lock.unlock();
            part(ctx, index);
            lock.lock();
            if (--pending_ == 0)
                done_.notify_one();
        }
    }

    std::thread threads_[kMaxThreads - 1];
    unsigned int count_ = 0;
    std::mutex mutex_;
    std::condition_variable go_, done_;
    unsigned long job_ = 0;
    unsigned int pending_ = 0;
    bool stop_ = false;
    Part part_ = nullptr;
    void *ctx_ = nullptr;
};

struct StreamScaler::Horizontal {
    WeightsTable table;
    HorizontalJob job; // src, dst and height are set per batch
    StripScratch *scratch[kMaxThreads] = {};
    uint8_t *in = nullptr;  // a batch of rows to scale, back to back
    uint8_t *out = nullptr; // its results, when they go to the sink
    unsigned int filled = 0;

    Horizontal(FilterFunc filter, unsigned int src_width, unsigned int dst_width,
               unsigned int channels)
        : table(filter, dst_width, src_width)
    {
        if (table.ok())
            job = MakeHorizontalJob(table, nullptr, 0, src_width, channels, nullptr, dst_width);
    }
    ~Horizontal()
    {
        for (StripScratch *s : scratch)
            delete s;
        free(in);
        free(out);
    }
};

struct StreamScaler::Vertical {
    WeightsTable table;
    size_t pitch;
    unsigned int ring_rows = 0;      // the ring's capacity
    uint8_t *ring = nullptr;         // row r in slot r % ring_rows
    const uint8_t **slots = nullptr; // slots[j]: slot j % ring_rows, 0 <= j < 2 ring_rows
    uint8_t *out = nullptr;          // results, when they go to the sink
    unsigned int out_rows = 0;
    unsigned int batch = 1; // rows in between two runs of the pass
    unsigned int rows = 0;  // rows in the ring so far, counted from the page's top
    unsigned int next = 0;  // the next destination row

    Vertical(FilterFunc filter, unsigned int src_height, unsigned int dst_height,
             unsigned int width, unsigned int channels)
        : table(filter, dst_height, src_height), pitch(size_t(width) * channels)
    {
    }
    ~Vertical()
    {
        free(ring);
        free(slots);
        free(out);
    }
    uint8_t *slot(unsigned int row) const
    {
        return ring + size_t(row % ring_rows) * pitch;
    }
};

StreamScaler::StreamScaler(unsigned int src_width, unsigned int src_height, unsigned int channels,
                           unsigned int dst_width, unsigned int dst_height,
                           const ScaleOptions &options, ScaledRowSink sink, void *ctx)
    : src_width_(src_width), src_height_(src_height), channels_(channels), dst_width_(dst_width),
      dst_height_(dst_height), sink_(sink), ctx_(ctx)
{
    status_ = Prepare(options);
    if (status_ != SCAN_STATUS_GOOD) {
        delete helpers_;
        helpers_ = nullptr;
    }
}

StreamScaler::~StreamScaler()
{
    delete helpers_;
    delete horizontal_;
    delete vertical_;
}

uint8_t *StreamScaler::Allocate(size_t bytes)
{
    return static_cast<uint8_t *>(allocate_ ? allocate_(bytes) : malloc(bytes));
}

SCAN_Status StreamScaler::Prepare(const ScaleOptions &options)
{
    if (src_width_ == 0 || src_height_ == 0 || dst_width_ == 0 || dst_height_ == 0 ||
        (channels_ != 1 && channels_ != 3) || sink_ == nullptr)
        return SCAN_STATUS_INVAL;
    allocate_ = options.allocate;
    portable_ = options.portable;
    if (dst_width_ == src_width_ && dst_height_ == src_height_)
        return SCAN_STATUS_GOOD;

    // The kernel and the order of the passes as ScalePage picks them.
    const bool grows = dst_width_ > src_width_;
    const FilterFunc filter = grows ? Lanczos3Filter : BicubicFilter;
    const bool across = dst_width_ != src_width_, down = dst_height_ != src_height_;
    horizontal_first_ = !grows;

    const unsigned int wanted =
        PickThreads(options.threads, size_t(dst_width_) * dst_height_ * channels_, kMaxThreads);
    if (wanted > 1) {
        helpers_ = new (std::nothrow) Helpers;
        if (helpers_ == nullptr)
            return SCAN_STATUS_NO_MEM;
        threads_ = helpers_->Start(wanted);
    }
    batch_ = threads_ > 1 ? threads_ * kStripsPerThread * kStripRows : kStripRows;
    const unsigned int batch = batch_;

    if (across) {
        horizontal_ = new (std::nothrow) Horizontal(filter, src_width_, dst_width_, channels_);
        if (horizontal_ == nullptr || !horizontal_->table.ok())
            return SCAN_STATUS_NO_MEM;
        for (unsigned int t = 0; t < threads_; ++t) {
            horizontal_->scratch[t] = new (std::nothrow) StripScratch(horizontal_->job);
            if (horizontal_->scratch[t] == nullptr || !horizontal_->scratch[t]->ok())
                return SCAN_STATUS_NO_MEM;
        }
        horizontal_->in = Allocate(size_t(batch) * src_width_ * channels_);
        if (horizontal_->in == nullptr)
            return SCAN_STATUS_NO_MEM;
        // Its results go to the vertical pass's ring when that comes second.
        if (!(down && horizontal_first_)) {
            horizontal_->out = Allocate(size_t(batch) * dst_width_ * channels_);
            if (horizontal_->out == nullptr)
                return SCAN_STATUS_NO_MEM;
        }
    }
    if (down) {
        const unsigned int width = horizontal_first_ ? dst_width_ : src_width_;
        vertical_ = new (std::nothrow) Vertical(filter, src_height_, dst_height_, width, channels_);
        if (vertical_ == nullptr || !vertical_->table.ok())
            return SCAN_STATUS_NO_MEM;
        Vertical &v = *vertical_;
        // Fed by the horizontal pass, the ring takes whole batches, which
        // then lie back to back in it; fed by Push, a row at a time, with the
        // pass run after every batch of rows when threads share it.
        const bool fed_by_batches = across && horizontal_first_;
        v.batch = fed_by_batches || threads_ > 1 ? batch : 1;
        const unsigned int align = fed_by_batches ? batch : 1;
        v.ring_rows =
            lesser(round_up(v.table.window() - 1 + v.batch, align), round_up(src_height_, align));
        v.ring = Allocate(size_t(v.ring_rows) * v.pitch);
        v.slots = static_cast<const uint8_t **>(malloc(2 * size_t(v.ring_rows) * sizeof *v.slots));
        if (v.ring == nullptr || v.slots == nullptr)
            return SCAN_STATUS_NO_MEM;
        for (size_t j = 0; j < 2 * size_t(v.ring_rows); ++j)
            v.slots[j] = v.slot((unsigned int)(j % v.ring_rows));
        // Its results go to the horizontal pass when that comes second.
        if (!(across && !horizontal_first_)) {
            v.out_rows = batch;
            v.out = Allocate(size_t(v.out_rows) * v.pitch);
            if (v.out == nullptr)
                return SCAN_STATUS_NO_MEM;
        }
    }
    return SCAN_STATUS_GOOD;
}

SCAN_Status StreamScaler::Fail(SCAN_Status status)
{
    if (status_ == SCAN_STATUS_GOOD)
        status_ = status;
    return status_;
}

bool StreamScaler::Emit(const uint8_t *row)
{
    if (!sink_(ctx_, row, rows_out_)) {
        Fail(SCAN_STATUS_CANCELLED);
        return false;
    }
    ++rows_out_;
    return true;
}

bool StreamScaler::EmitRows(const uint8_t *rows, unsigned int count, size_t pitch)
{
    for (unsigned int i = 0; i < count; ++i)
        if (!Emit(rows + i * pitch))
            return false;
    return true;
}

bool StreamScaler::FlushHorizontal(unsigned int count)
{
    Horizontal &h = *horizontal_;
    HorizontalJob job = h.job;
    job.src = h.in;
    job.height = count;
    const bool to_ring = vertical_ != nullptr && horizontal_first_;
    // A batch starts at a multiple of the batch size, which the ring's
    // capacity is too: its rows lie back to back in the ring.
    job.dst = to_ring ? vertical_->slot(vertical_->rows) : h.out;
    const unsigned int strips = (count + kStripRows - 1) / kStripRows;
    // Each part with scratch of its own.
    auto part = [&](unsigned int t) {
        const unsigned int first = strips * t / threads_, end = strips * (t + 1) / threads_;
        if (first < end)
            HorizontalStripsWith(job, first, end, portable_, *h.scratch[t]);
    };
    if (helpers_ != nullptr && strips > 1)
        helpers_->Run(part);
    else
        HorizontalStripsWith(job, 0, strips, portable_, *h.scratch[0]);
    h.filled = 0;
    if (to_ring) {
        vertical_->rows += count;
        return DrainVertical(vertical_->rows);
    }
    return EmitRows(h.out, count, size_t(dst_width_) * channels_);
}

bool StreamScaler::DrainVertical(unsigned int available)
{
    Vertical &v = *vertical_;
    const Contribution *table = v.table.records();
    const bool to_horizontal = horizontal_ != nullptr && !horizontal_first_;
    while (v.next < dst_height_ && table[v.next].Right <= available) {
        // The rows ready from v.next on, as many as the target takes.
        uint8_t *dst;
        unsigned int room;
        if (to_horizontal) {
            dst = horizontal_->in + size_t(horizontal_->filled) * v.pitch;
            room = batch_ - horizontal_->filled;
        } else {
            dst = v.out;
            room = v.out_rows;
        }
        unsigned int count = 1;
        while (count < room && v.next + count < dst_height_ &&
               table[v.next + count].Right <= available)
            ++count;

        const unsigned int first_row = table[v.next].Left;
        QuickWeights quick = v.table.quick();
        quick.weights += size_t(v.next) * quick.window;
        const VerticalJob job = {
            table + v.next, quick, nullptr, dst, v.pitch, v.slots + first_row % v.ring_rows,
            first_row};
        auto part = [&](unsigned int t) {
            VerticalRows(job, count * t / threads_, count * (t + 1) / threads_, portable_);
        };
        if (helpers_ != nullptr && count > 1)
            helpers_->Run(part);
        else
            VerticalRows(job, 0, count, portable_);
        v.next += count;

        if (to_horizontal) {
            horizontal_->filled += count;
            if (horizontal_->filled == batch_ && !FlushHorizontal(batch_))
                return false;
        } else if (!EmitRows(v.out, count, v.pitch)) {
            return false;
        }
    }
    return true;
}

SCAN_Status StreamScaler::Push(const uint8_t *row)
{
    if (status_ != SCAN_STATUS_GOOD)
        return status_;
    if (rows_in_ == src_height_)
        return SCAN_STATUS_INVAL;
    ++rows_in_;
    const size_t pitch = size_t(src_width_) * channels_;
    if (horizontal_ == nullptr && vertical_ == nullptr) {
        Emit(row);
        return status_;
    }
    if (horizontal_ != nullptr && (horizontal_first_ || vertical_ == nullptr)) {
        Horizontal &h = *horizontal_;
        memcpy(h.in + size_t(h.filled) * pitch, row, pitch);
        if (++h.filled == batch_)
            FlushHorizontal(h.filled);
        return status_;
    }
    Vertical &v = *vertical_;
    memcpy(v.slot(v.rows), row, pitch);
    ++v.rows;
    if (v.rows % v.batch == 0)
        DrainVertical(v.rows);
    return status_;
}

SCAN_Status StreamScaler::Finish()
{
    if (status_ != SCAN_STATUS_GOOD)
        return status_;
    if (rows_in_ != src_height_)
        return Fail(SCAN_STATUS_INVAL);
    bool ok = true;
    if (horizontal_first_ && horizontal_ != nullptr && horizontal_->filled > 0)
        ok = FlushHorizontal(horizontal_->filled);
    if (ok && vertical_ != nullptr)
        ok = DrainVertical(vertical_->rows);
    if (ok && !horizontal_first_ && horizontal_ != nullptr && horizontal_->filled > 0)
        FlushHorizontal(horizontal_->filled);
    // The page is done: the helpers are not needed any more.
    delete helpers_;
    helpers_ = nullptr;
    return status_;
}

} // namespace imageproc
