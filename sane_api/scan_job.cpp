/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "sane_api/scan_job.h"

#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>

#include "common/cancel_watch.h"
#include "common/debugtool.h"
#include "common/never_destroyed.h"
#include "common/timings.h"
#include "driver/device_claims.h"
#include "image/ink_measure.h"
#include "sane_api/status.h"

namespace
{

// The lines waiting for reads are kept in blocks of this size (or of one
// line, for a longer line).
constexpr size_t kLineBlockBytes = size_t(256) << 10;
// Blocks kept for reuse once read.
constexpr size_t kSpareBlocks = 2;
// The compressed page grows by chunks of this size.
constexpr size_t kPageChunkBytes = size_t(256) << 10;
// How far the decoder runs ahead of the reads, in finished lines waiting.
constexpr size_t kDecodeWindow = size_t(4) << 20;
// A blocking read that finds nothing waits until this many bytes of lines
// are there, or this long, and then, if none came, for the first line: the
// decoder wakes the front end once a batch of lines is there, not for every
// line, and a slow page still reaches it at once. The decoder likewise
// waits for a batch of the page's data.
constexpr size_t kReadBatch = size_t(256) << 10;
constexpr auto kReadBatchWait = std::chrono::milliseconds(5);
constexpr size_t kDataBatch = size_t(64) << 10;

void Signal(int fd)
{
    if (fd < 0)
        return;
    const uint64_t one = 1;
    const ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

void Drain(int fd)
{
    if (fd < 0)
        return;
    uint64_t count = 0;
    const ssize_t n = read(fd, &count, sizeof count);
    (void)n;
}

int MakeEventFd()
{
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The device a job's trace lines name: a network printer's address, a USB
// printer's serial (its ids when it has none).
std::string LogLabel(const VELKOR_Scanner &device)
{
    char label[sizeof device.serial + 16];
    if (device.type_io == IOTYPE_NET)
        snprintf(label, sizeof label, "%.*s", int(sizeof label - 1), device.ipaddress);
    else if (device.serial[0] != '\0')
        snprintf(label, sizeof label, "%.*s", int(sizeof device.serial), device.serial);
    else
        snprintf(label, sizeof label, "%04x:%04x", unsigned(device.vendor_id) & 0xFFFFu,
                 unsigned(device.product_id) & 0xFFFFu);
    return label;
}

// What jobs left behind in a child after fork: kept reachable, never
// touched again.
NeverDestroyed<std::vector<void *>> gAbandoned;

} // namespace

namespace tamrik
{

// --- the line queue ------------------------------------------------------------

bool LineQueue::Append(const uint8_t *bytes, size_t size)
{
    try {
        if (blocks_.empty() || blocks_.back().used + size > blocks_.back().bytes.size()) {
            Block block;
            if (!spare_.empty() && spare_.back().bytes.size() >= size) {
                block = std::move(spare_.back());
                spare_.pop_back();
            } else {
                block.bytes.resize(std::max(kLineBlockBytes, size));
            }
            block.used = block.taken = 0;
            blocks_.push_back(std::move(block));
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    Block &last = blocks_.back();
    memcpy(last.bytes.data() + last.used, bytes, size);
    last.used += size;
    size_ += size;
    return true;
}

size_t LineQueue::Take(uint8_t *out, size_t max)
{
    size_t moved = 0;
    while (moved < max && !blocks_.empty()) {
        Block &first = blocks_.front();
        const size_t n = std::min(max - moved, first.used - first.taken);
        memcpy(out + moved, first.bytes.data() + first.taken, n);
        first.taken += n;
        moved += n;
        if (first.taken < first.used)
            break;
        // A block read to its end is kept for reuse, unless the decoder is
        // still filling it.
        if (blocks_.size() == 1 && first.used < first.bytes.size())
            break;
        if (spare_.size() < kSpareBlocks)
            spare_.push_back(std::move(first));
        blocks_.pop_front();
    }
    size_ -= moved;
    return moved;
}

void LineQueue::Clear()
{
    blocks_.clear();
    spare_.clear();
    size_ = 0;
}

// --- the compressed page -------------------------------------------------------

bool CompressedPage::Append(const char *bytes, size_t size)
{
    try {
        while (size > 0) {
            if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
                chunks_.emplace_back();
                chunks_.back().reserve(kPageChunkBytes);
            }
            std::vector<char> &last = chunks_.back();
            const size_t n = std::min(size, last.capacity() - last.size());
            last.insert(last.end(), bytes, bytes + n);
            bytes += n;
            size -= n;
            size_ += n;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

size_t CompressedPage::Copy(size_t offset, char *out, size_t max) const
{
    size_t copied = 0;
    for (const std::vector<char> &chunk : chunks_) {
        if (copied == max)
            break;
        if (offset >= chunk.size()) {
            offset -= chunk.size();
            continue;
        }
        const size_t n = std::min(max - copied, chunk.size() - offset);
        memcpy(out + copied, chunk.data() + offset, n);
        copied += n;
        offset = 0;
    }
    return copied;
}

void CompressedPage::Clear()
{
    chunks_.clear();
    size_ = 0;
}

// --- what the threads share ------------------------------------------------------

struct ScanJob::Shared {
    mutable std::mutex mutex;
    // The front end's waits (a frame, lines, an end), the decoder's (more of
    // the page, room in the window) and the reader's (the next order).
    std::condition_variable lines_cv, data_cv, room_cv, order_cv;

    // Everything below is guarded by mutex.
    JobState state = JobState::Idle;
    // The two halves of a page's end: the device's, judged by the reader,
    // and the decoder's.
    std::optional<PageVerdict> verdict;
    std::optional<SANE_Status> decoded;
    // The order of an Asked state, for the reader to take.
    PageOrder order;
    // The frame of the page (when framed) and, once the page is over, how
    // it ended.
    bool framed = false;
    SANE_Parameters params{};
    SANE_Status page_status = SANE_STATUS_GOOD;
    // The job came to its own end: a flatbed page, or the feeder ran empty.
    bool completed = false;
    bool on_feeder = false;
    // A read handed out the end of the page (delivered: at EOF, end_read:
    // at any end); pages of the job with a frame.
    bool delivered = false;
    bool end_read = false;
    unsigned pages = 0;
    // The select descriptor is readable.
    bool ready = false;
    // The decoder waits for room in the window; the page's data it waits
    // for (0: it does not wait); the lines a waiting read waits for.
    bool decoder_waiting = false;
    size_t decoder_needs = 0;
    size_t reader_wants = 0;
    LineQueue lines;
    // The page's bytes, and how far the device has sent it.
    enum class Feed { Sending, Ended, Failed };
    CompressedPage page;
    Feed feed = Feed::Sending;
};

// --- the page on its way -------------------------------------------------------

struct ScanJob::PageRun {
    PageOrder order;
    // The reader's: how the device ended the page.
    BandEnd end;
    STATUS_ADF adf = STATUS_ADF_PAPER_EMPTY;
    bool data = false;      // at least one block came
    bool failed = false;    // silence, a lost connection, a failed read
    bool no_memory = false; // the page could not be kept: it is dropped as it comes
    // The decoder's, read by the reader once the decoder has ended.
    JpegDecompressInfo info{};
    size_t taken = 0; // bytes of the page handed to the library
    std::unique_ptr<PageStream> stream;
    SANE_Status stream_status = SANE_STATUS_GOOD;
    bool framed = false;
    bool lines_no_memory = false; // a finished line found no room in memory
    BandDecodeOutcome decoded;
};

namespace
{

// The job and page whose decode runs on this thread (the band function has
// no context of its own).
struct BandSource {
    ScanJob *job = nullptr;
    void *run = nullptr;
};
thread_local BandSource tBand;

} // namespace

ScanJob::ScanJob() : event_fd_(MakeEventFd()), pid_(getpid()), shared_(std::make_unique<Shared>())
{
}

ScanJob::~ScanJob()
{
    End();
    if (event_fd_ >= 0)
        close(event_fd_);
}

// --- the front end's side ----------------------------------------------------

SANE_Status ScanJob::Begin(const VELKOR_Scanner &device, const PageOrder &first)
{
    End();
    Shared &s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    cancel_.store(false);
    Drain(event_fd_);
    s.ready = false;
    s.completed = false;
    s.on_feeder = first.feeder;
    s.pages = 0;
    s.state = JobState::Opening;
    cancel_drain_seconds_ =
        device.type_io == IOTYPE_NET ? Timing().net_cancel_drain_s : Timing().abort_drain_s;
    claim_ = DeviceClaimName(device);
    label_ = LogLabel(device);
    sheets_ = 0;
    ResetPage();
    try {
        reader_ = std::thread(&ScanJob::Run, this, device, first);
    } catch (const std::system_error &) {
        s.state = JobState::Over;
        s.page_status = SANE_STATUS_NO_MEM;
        DBG_ERR("%s: no thread for the job\n", device.deviceURI);
        return SANE_STATUS_NO_MEM;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status ScanJob::Next(const PageOrder &order)
{
    Shared &s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.state != JobState::BetweenSheets)
        return SANE_STATUS_IO_ERROR;
    ResetPage();
    s.order = order;
    s.state = JobState::Asked;
    s.order_cv.notify_all();
    return SANE_STATUS_GOOD;
}

SANE_Status ScanJob::AwaitFrame(SANE_Parameters *params)
{
    Shared &s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.framed && !PageOver() && !cancelled())
        s.lines_cv.wait_for(lock, kCancelSlice);
    if (cancelled())
        return SANE_STATUS_CANCELLED;
    if (s.framed) {
        *params = s.params;
        ++s.pages;
        return SANE_STATUS_GOOD;
    }
    return s.page_status == SANE_STATUS_GOOD ? SANE_STATUS_IO_ERROR : s.page_status;
}

SANE_Status ScanJob::Read(SANE_Byte *data, SANE_Int max_length, SANE_Int *length, bool blocking)
{
    *length = 0;
    Shared &s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> batch_until;
    for (;;) {
        if (cancelled())
            return SANE_STATUS_CANCELLED;
        const bool batch_over = batch_until && Clock::now() >= *batch_until;
        if (!s.lines.empty() &&
            (!batch_until || batch_over || s.lines.size() >= kReadBatch || PageOver())) {
            *length = static_cast<SANE_Int>(s.lines.Take(data, static_cast<size_t>(max_length)));
            if (s.decoder_waiting && s.lines.size() <= kDecodeWindow / 2)
                s.room_cv.notify_one();
            UpdateReady();
            return SANE_STATUS_GOOD;
        }
        if (s.lines.empty() && PageOver()) {
            s.end_read = true;
            if (s.page_status != SANE_STATUS_GOOD)
                return s.page_status;
            s.delivered = true;
            return SANE_STATUS_EOF;
        }
        if (!blocking)
            return SANE_STATUS_GOOD;
        if (!batch_until)
            batch_until = Clock::now() + kReadBatchWait;
        if (!batch_over) {
            s.reader_wants = kReadBatch;
            s.lines_cv.wait_until(lock, *batch_until);
        } else {
            s.reader_wants = 1;
            s.lines_cv.wait_for(lock, kCancelSlice);
        }
        s.reader_wants = 0;
    }
}

bool ScanJob::FeedOut(const PageOrder &order)
{
    PageOrder feed = order;
    feed.feed_out = true;
    if (Next(feed) != SANE_STATUS_GOOD)
        return false;
    Shared &s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (s.state != JobState::Over && !cancelled())
        s.lines_cv.wait_for(lock, kCancelSlice);
    return true;
}

void ScanJob::Cancel() noexcept
{
    // In a child after fork the descriptor is the parent's too.
    if (Foreign())
        return;
    cancel_.store(true, std::memory_order_release);
    Signal(event_fd_);
}

void ScanJob::End()
{
    if (Foreign()) {
        Abandon();
        return;
    }
    if (!reader_.joinable())
        return;
    if (Running())
        Cancel();
    reader_.join();
}

void ScanJob::ForgetPage()
{
    if (Foreign())
        return;
    Shared &s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.framed = false;
    s.delivered = false;
    s.end_read = false;
    s.lines.Clear();
    UpdateReady();
}

bool ScanJob::Delivering() const
{
    if (Foreign() || cancelled())
        return false;
    const Shared &s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.framed && !s.end_read;
}

bool ScanJob::InScan() const
{
    if (Foreign() || cancelled())
        return false;
    const Shared &s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.state == JobState::BetweenSheets || (s.framed && !s.end_read);
}

JobView ScanJob::View() const
{
    JobView view;
    view.cancelled = cancelled();
    if (Foreign()) {
        view.state = JobState::Over;
        return view;
    }
    const Shared &s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    view.state = s.state;
    view.completed = s.completed;
    view.on_feeder = s.on_feeder;
    view.framed = s.framed;
    view.delivered = s.delivered;
    view.pages = s.pages;
    return view;
}

JobState ScanJob::state() const
{
    if (Foreign())
        return JobState::Over;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->state;
}

bool ScanJob::Running() const
{
    const JobState now = state();
    return now != JobState::Idle && now != JobState::Over;
}

bool ScanJob::Continues() const
{
    return state() == JobState::BetweenSheets;
}

bool ScanJob::Completed() const
{
    if (Foreign())
        return false;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->completed;
}

bool ScanJob::Foreign() const
{
    return getpid() != pid_;
}

// A child after fork: the threads of the job are the parent's, and so may
// be the locks of what they share. The shared record is left as it is, the
// threads are let go, and the job starts afresh in this process.
void ScanJob::Abandon()
{
    if (reader_.joinable())
        reader_.detach();
    gAbandoned->push_back(shared_.release());
    shared_ = std::make_unique<Shared>();
    shared_->state = JobState::Over;
    if (event_fd_ >= 0)
        close(event_fd_);
    event_fd_ = MakeEventFd();
    holding_ = false;
    pid_ = getpid();
}

bool ScanJob::PageOver() const
{
    switch (shared_->state) {
    case JobState::Opening:
    case JobState::Asked:
    case JobState::Streaming:
        return false;
    default:
        return true;
    }
}

// The descriptor is readable exactly while a read would not wait. It is
// also written by a cancel, which takes no lock; a count that a drain here
// took from a cancel is put back. Under the mutex.
void ScanJob::UpdateReady()
{
    Shared &s = *shared_;
    const bool ready = cancelled() || !s.lines.empty() || PageOver();
    if (ready && !s.ready) {
        Signal(event_fd_);
        s.ready = true;
    } else if (!ready && s.ready) {
        Drain(event_fd_);
        s.ready = false;
        if (cancelled()) {
            Signal(event_fd_);
            s.ready = true;
        }
    }
}

// A new page: nothing of the last one is left to read. Under the mutex.
void ScanJob::ResetPage()
{
    Shared &s = *shared_;
    s.framed = false;
    s.delivered = false;
    s.end_read = false;
    s.params = SANE_Parameters{};
    s.page_status = SANE_STATUS_GOOD;
    s.lines.Clear();
    s.page.Clear();
    s.feed = Shared::Feed::Sending;
    UpdateReady();
}

// --- the reader ----------------------------------------------------------------

void ScanJob::Run(VELKOR_Scanner device, PageOrder order)
{
    const LogContext context(label_);
    holding_ = ClaimDevice(claim_.c_str(), this);
    if (!holding_) {
        DBG_INFO("%s: another handle of this process scans on this device\n", device.deviceURI);
        PublishPageEnd(SANE_STATUS_DEVICE_BUSY, false);
    } else {
        own_.WatchCancel(&cancel_);
        Work(device, order);
        // The close below is not cut short by a cancel: it has its own,
        // shorter waits for a cancelled job.
        own_.WatchCancel(nullptr);
    }
    // A job that was cancelled, or that ended in an error, still has the
    // device open: a page on its way is aborted, then the device is unlocked
    // and closed.
    if (holding_ && session_.open) {
        DBG_INFO("%s: the job ends, closing the device\n", device.deviceURI);
        const Timings &t = Timing();
        if (cancelled())
            CloseJobChannel(session_, cancel_drain_seconds_, t.cancel_first_answer_s);
        else
            CloseJobChannel(session_, t.abort_drain_s, t.abort_read_s);
    }
    ReleaseClaim();
    Finish();
}

void ScanJob::Work(const VELKOR_Scanner &device, PageOrder order)
{
    const SANE_Status status = OpenDevice(device, order.feeder);
    if (cancelled())
        return;
    if (status != SANE_STATUS_GOOD) {
        // A feeder that answered (empty, jammed, open) leaves a locked
        // device: it is closed before the start hears of it, so that the
        // start that follows, of this handle or another, finds it free.
        if (session_.open)
            CloseAtTheEnd();
        PublishPageEnd(status, false);
        return;
    }
    for (;;) {
        if (order.feed_out) {
            FeedOutSheets(order);
            return;
        }
        if (RunPage(order) || cancelled())
            return;
        if (!AwaitOrder(&order))
            return;
    }
}

// A job starts: the device is opened and locked, and a feeder is asked
// whether it holds paper.
SANE_Status ScanJob::OpenDevice(const VELKOR_Scanner &device, bool feeder)
{
    const SCAN_Status driver = OpenJob(session_, device);
    const SANE_Status opened = SaneStatusOfOpen(driver, session_.last_code, session_.access_denied);
    if (opened != SANE_STATUS_GOOD && opened != SANE_STATUS_CANCELLED)
        DBG_ERR("%s: the device could not be opened for the job: %s\n", device.deviceURI,
                SaneStatusName(opened));
    if (opened != SANE_STATUS_GOOD || !feeder || cancelled())
        return opened;
    return SaneStatusOfFeeder(FeederStatus(session_));
}

bool ScanJob::AwaitOrder(PageOrder *order)
{
    Shared &s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (s.state == JobState::BetweenSheets && !cancelled())
        s.order_cv.wait_for(lock, kCancelSlice);
    if (s.state != JobState::Asked || cancelled())
        return false;
    *order = s.order;
    return true;
}

// One page: asked of the device and taken block by block into the
// compressed page, which the decoder turns into lines meanwhile; then its
// end. True when the job is over with it.
bool ScanJob::RunPage(const PageOrder &order)
{
    if (!AskForPage(order))
        return true;

    PageRun run;
    run.order = order;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->state = JobState::Asked;
        shared_->verdict.reset();
        shared_->decoded.reset();
    }
    // A sheet that may be left out comes whole and is judged before the
    // decoder sees any of it.
    std::optional<PageVerdict> judged;
    if (order.skip_blank && !(judged = TakeSheetNotBlank(run)))
        return true;
    std::thread decoder;
    try {
        decoder = std::thread(&ScanJob::DecodePage, this, &run);
    } catch (const std::system_error &) {
        DBG_ERR("no thread to decode the page: it is dropped as it comes\n");
        run.no_memory = true;
        Decoded(SANE_STATUS_NO_MEM);
    }
    if (!judged) {
        DBG_INFO("the page streams\n");
        ReceivePage(run);
    }
    const auto join = [&decoder] {
        if (decoder.joinable())
            decoder.join();
    };
    if (cancelled()) {
        join();
        return true;
    }
    const PageVerdict verdict = judged ? *judged : JudgePage(run);
    if (cancelled()) {
        join();
        return true;
    }
    if (verdict.continues) {
        // The job goes on only when the decode of this sheet went well too.
        Judged(verdict);
        join();
        // From what the decoder left: the front end may have ordered the
        // next sheet already.
        bool goes_on = false;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            goes_on = !verdict.no_memory && shared_->decoded == SANE_STATUS_GOOD;
        }
        if (goes_on)
            return false;
        CloseAtTheEnd();
        return true;
    }
    // The job is over: the device is let go at once, while the last lines
    // may still wait for reads, and before the front end hears of the end.
    // The page has come whole when the device ended it well: what the
    // unlock answers does not take it away.
    const SCAN_Status closed = CloseAtTheEnd();
    if (closed != SCAN_STATUS_GOOD && verdict.status == SANE_STATUS_GOOD)
        DBG_WARN("the device did not take the unlock (status %d); the channel is closed\n",
                 static_cast<int>(closed));
    Judged(verdict);
    join();
    return true;
}

// Asks the device for the page; false when it did not take it (the page's
// end is published) or a cancel came.
bool ScanJob::AskForPage(const PageOrder &order)
{
    const SCAN_Status started = StartPage(session_, order.dev);
    if (cancelled())
        return false;
    const SANE_Status start = SaneStatusOfPageStart(session_.last_code);
    if (started != SCAN_STATUS_GOOD || start != SANE_STATUS_GOOD) {
        DBG_ERR("the device did not take the page: %s\n", SaneStatusName(start));
        PublishPageEnd(start != SANE_STATUS_GOOD ? start : SANE_STATUS_IO_ERROR, false);
        return false;
    }
    if (order.feeder)
        ++sheets_;
    return true;
}

// The sheets of a job that leaves blank ones out: each is taken whole and
// measured; a blank one is dropped and the next one asked for. The verdict
// on the sheet to deliver (one that is not blank, or one that the device
// ended badly); none when the job ended with blank sheets (its end
// published: no documents, as when the feeder runs empty), when the device
// did not take the next sheet, or on a cancel.
std::optional<ScanJob::PageVerdict> ScanJob::TakeSheetNotBlank(PageRun &run)
{
    for (;;) {
        ReceivePage(run);
        if (cancelled())
            return std::nullopt;
        const PageVerdict verdict = JudgePage(run);
        if (cancelled())
            return std::nullopt;
        if (verdict.status != SANE_STATUS_GOOD || verdict.no_memory || !SheetIsBlank(run))
            return verdict;
        if (!verdict.continues) {
            CloseAtTheEnd();
            PublishPageEnd(SANE_STATUS_NO_DOCS, false);
            return std::nullopt;
        }
        const PageOrder order = run.order;
        run = PageRun{};
        run.order = order;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->page.Clear();
            shared_->feed = Shared::Feed::Sending;
        }
        if (!AskForPage(order))
            return std::nullopt;
    }
}

// Whether the sheet the reader holds is blank, measured on its compressed
// page (the device's frame of it, at a reduced scale); the trace names the
// sheets left out.
bool ScanJob::SheetIsBlank(const PageRun &run)
{
    const VELKOR_ScanParam &dev = run.order.dev;
    InkPage page;
    page.x_dpi = dev.xResolution;
    page.y_dpi = dev.yResolution;
    page.max_width = dev.widthPixel;
    page.max_height = dev.heightPixel;
    const StreamCopy copy = [this](size_t offset, char *out, size_t max) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->page.Copy(offset, out, max);
    };
    const InkMeasure ink = MeasureInk(copy, page, &cancel_);
    if (!ink.blank())
        return false;
    DBG_INFO("sheet %u of the job left out: blank (ink on %.3f %% of it, paper %d)\n", sheets_,
             ink.percent(), ink.paper);
    return true;
}

// Takes the page's blocks as they come, to its end or a failure; a cancel
// stops it (the page goes on on the device, and the job's end aborts it).
void ScanJob::ReceivePage(PageRun &run)
{
    Shared &s = *shared_;
    std::array<char, DRV_SCAN_BAND_CAPACITY> band;
    for (;;) {
        if (cancelled()) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.feed = Shared::Feed::Failed;
            s.data_cv.notify_all();
            return;
        }
        size_t size = 0;
        BandEnd end;
        const SCAN_RESULT got = ReceiveBand(session_, band.data(), &size, &end, true);
        std::lock_guard<std::mutex> lock(s.mutex);
        if (got.scan_status == SCAN_STATUS_GOOD) {
            run.data = true;
            if (!run.no_memory && !s.page.Append(band.data(), size)) {
                DBG_ERR("no memory for the page's data (%lu bytes so far): it is dropped\n",
                        static_cast<unsigned long>(s.page.size()));
                run.no_memory = true;
                s.feed = Shared::Feed::Failed;
            }
            if (s.feed != Shared::Feed::Sending ||
                (s.decoder_needs > 0 && s.page.size() >= s.decoder_needs)) {
                s.decoder_needs = 0;
                s.data_cv.notify_all();
            }
            continue;
        }
        if (got.scan_status == SCAN_STATUS_EOF) {
            run.end = end;
            run.adf = got.adf_status;
            if (s.feed == Shared::Feed::Sending)
                s.feed = end.flag == 0 ? Shared::Feed::Ended : Shared::Feed::Failed;
        } else {
            run.failed = true;
            s.feed = Shared::Feed::Failed;
        }
        s.data_cv.notify_all();
        return;
    }
}

// What the device's end of the page means for the job: a flatbed job ends
// with its page, a feeder job when the feeder is empty, any job on an error.
ScanJob::PageVerdict ScanJob::JudgePage(const PageRun &run)
{
    PageVerdict v;
    v.status = run.failed || !run.end.seen ? SANE_STATUS_IO_ERROR
                                           : SaneStatusOfPageEnd(run.adf, run.end.flag);
    v.no_memory = run.no_memory;
    const bool stopped = v.status == SANE_STATUS_CANCELLED;
    if (v.status != SANE_STATUS_GOOD && !stopped) {
        if (run.failed)
            DBG_ERR("the device stopped answering during the page\n");
        else
            DBG_ERR("the device ended the page: %s (flag %d)\n", SaneStatusName(v.status),
                    run.end.flag);
        return v;
    }
    const PageOrder &order = run.order;
    bool completed = !order.feeder;
    if (order.feeder && (stopped || run.adf == STATUS_ADF_PAPER_EMPTY)) {
        completed = FeederStatus(session_) == STATUS_ADF_PAPER_EMPTY;
        if (completed)
            DBG_INFO("sane_read ADF job end with no paper!\n");
    }
    if (completed) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->completed = true;
    }
    if (stopped)
        return v;
    // The last sheet of a feeder job that ended without data: the batch is
    // over, not broken.
    if (completed && !run.data && order.feeder) {
        DBG_INFO("sheet without data, feeder empty\n");
        v.status = SANE_STATUS_NO_DOCS;
    }
    v.continues = !completed;
    return v;
}

void ScanJob::Judged(const PageVerdict &verdict)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->verdict = verdict;
    PublishWhenKnown();
}

void ScanJob::Decoded(SANE_Status status)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->decoded = status;
    PublishWhenKnown();
}

// The page is over once both the device's end is judged and the decoder
// has made its last line; whichever comes second tells the front end.
// Under the mutex.
void ScanJob::PublishWhenKnown()
{
    Shared &s = *shared_;
    if (!s.verdict || !s.decoded)
        return;
    const PageVerdict &v = *s.verdict;
    SANE_Status status = v.status;
    if (status == SANE_STATUS_GOOD)
        status = v.no_memory ? SANE_STATUS_NO_MEM : *s.decoded;
    const bool continues = v.continues && status == SANE_STATUS_GOOD;
    s.page_status = status;
    s.state = continues ? JobState::BetweenSheets : JobState::Ending;
    UpdateReady();
    s.lines_cv.notify_all();
}

// drv_cancelADFPages on the reader: each sheet left is scanned and dropped,
// the feeder asked before the first and after each one.
void ScanJob::FeedOutSheets(const PageOrder &order)
{
    DBG_INFO("Run into drv_cancelADFPages\n");
    STATUS_ADF paper = FeederStatus(session_);
    while (paper == STATUS_ADF_PAPER_EXIST && !cancelled()) {
        if (StartPage(session_, order.dev) != SCAN_STATUS_GOOD)
            break;
        PageRun run;
        run.order = order;
        run.no_memory = true; // nothing of the sheet is kept
        ReceivePage(run);
        if (!run.end.seen || run.end.flag != 0)
            break;
        paper = FeederStatus(session_);
        if (paper != STATUS_ADF_PAPER_EXIST)
            DBG_INFO("sane_read ADF job end with no paper!\n");
    }
    if (cancelled())
        return;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->completed = true;
    }
    CloseAtTheEnd();
    PublishPageEnd(SANE_STATUS_GOOD, false);
}

// The job is over: the device is unlocked and closed, and a cancel that
// comes now does not cut the unlock short.
SCAN_Status ScanJob::CloseAtTheEnd()
{
    own_.WatchCancel(nullptr);
    const Timings &t = Timing();
    const SCAN_Status closed = CloseJobChannel(session_, t.abort_drain_s, t.abort_read_s, true);
    own_.WatchCancel(&cancel_);
    // The device is free once closed: a start of another handle that
    // follows this job's end must not find it held.
    ReleaseClaim();
    return closed;
}

// Gives the device back, once; after that the reader touches it no more,
// since another handle's job may have claimed it.
void ScanJob::ReleaseClaim()
{
    if (!holding_)
        return;
    ReleaseDevice(claim_.c_str(), this);
    holding_ = false;
}

void ScanJob::PublishPageEnd(SANE_Status status, bool continues)
{
    Shared &s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.page_status = status;
    s.state = continues ? JobState::BetweenSheets : JobState::Ending;
    UpdateReady();
    s.lines_cv.notify_all();
}

// The reader ends: a page that is not over yet ends with the job.
void ScanJob::Finish()
{
    Shared &s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!PageOver())
        s.page_status = cancelled() ? SANE_STATUS_CANCELLED : SANE_STATUS_IO_ERROR;
    s.state = JobState::Over;
    UpdateReady();
    s.lines_cv.notify_all();
}

// --- the decoder -----------------------------------------------------------------

void ScanJob::DecodePage(PageRun *run)
{
    const LogContext context(label_);
    tBand = BandSource{this, run};
    run->info.callback = TakeLine;
    run->info.getBandFunc = FetchBand;
    run->info.caller = this;
    BandDecodeOptions options;
    options.message = LibraryMessage;
    options.ctx = this;
    options.stop_at_truncation = true;
    run->decoded = DecodeBands(&run->info, options);
    tBand = BandSource{};
    Decoded(DecodedStatus(*run));
}

// What the decode made of the page's data.
SANE_Status ScanJob::DecodedStatus(PageRun &run)
{
    if (cancelled())
        return SANE_STATUS_CANCELLED;
    if (run.lines_no_memory || run.decoded.no_memory)
        return SANE_STATUS_NO_MEM;
    if (!run.framed) {
        if (run.stream_status != SANE_STATUS_GOOD)
            return run.stream_status;
        DBG_ERR("jpeg decompress fail!\n");
        return SANE_STATUS_IO_ERROR;
    }
    if (run.stream_status != SANE_STATUS_GOOD)
        return run.stream_status;
    if (!run.decoded.complete) {
        DBG_ERR("the page's data ended after %u of its %d rows\n", run.decoded.lines,
                run.info.imageHeight);
        return SANE_STATUS_IO_ERROR;
    }
    return run.stream->Finish();
}

// The library's warnings and errors go to the log, unless the job itself cut
// the page short (a cancel, a device that failed): the library then only
// says what is known already.
void ScanJob::LibraryMessage(void *ctx, const char *text)
{
    ScanJob *job = static_cast<ScanJob *>(ctx);
    if (job->cancelled())
        return;
    {
        std::lock_guard<std::mutex> lock(job->shared_->mutex);
        if (job->shared_->feed == Shared::Feed::Failed)
            return;
    }
    DBG_WARN("the page's data: %s\n", text);
}

// The decoder's band function: the next piece of the compressed page,
// waiting for it while the device still sends.
int ScanJob::FetchBand(char *buffer, size_t *size)
{
    *size = 0;
    ScanJob *job = tBand.job;
    if (job == nullptr)
        return SCAN_STATUS_IO_ERROR;
    PageRun &run = *static_cast<PageRun *>(tBand.run);
    Shared &s = *job->shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        if (job->cancelled())
            return SCAN_STATUS_CANCELLED;
        if (run.taken < s.page.size()) {
            *size = s.page.Copy(run.taken, buffer, JPEG_BAND_CAPACITY);
            run.taken += *size;
            return SCAN_STATUS_GOOD;
        }
        if (s.feed == Shared::Feed::Ended)
            return SCAN_STATUS_EOF;
        if (s.feed == Shared::Feed::Failed)
            return SCAN_STATUS_IO_ERROR;
        // Woken by a batch of data, the page's end, or a slice of time: a
        // page that trickles in is taken as it comes.
        s.decoder_needs = run.taken + kDataBatch;
        s.data_cv.wait_for(lock, kCancelSlice);
        s.decoder_needs = 0;
    }
}

void ScanJob::TakeLine(unsigned char *data, size_t /*size*/, int line, void *caller)
{
    ScanJob *job = static_cast<ScanJob *>(caller);
    PageRun &run = *static_cast<PageRun *>(tBand.run);
    if (job->cancelled() || run.stream_status != SANE_STATUS_GOOD ||
        (line == 0 && !job->TakeFrame(run))) {
        __atomic_store_n(&run.info.cancel, true, __ATOMIC_RELEASE);
        return;
    }
    run.stream_status = run.stream->Push(data);
    if (run.stream_status != SANE_STATUS_GOOD)
        __atomic_store_n(&run.info.cancel, true, __ATOMIC_RELEASE);
}

// The frame's header, read before the first line: the page's own size. A
// frame larger than the page asked of the device, or of another colour, is
// refused.
bool ScanJob::TakeFrame(PageRun &run)
{
    const JpegDecompressInfo &info = run.info;
    const VELKOR_ScanParam &dev = run.order.dev;
    const uint32_t channels = dev.ScanColor == TrueColor ? 3 : 1;
    const uint32_t width = static_cast<uint32_t>(info.imageWidth);
    const uint32_t height = static_cast<uint32_t>(info.imageHeight);
    const uint32_t components = static_cast<uint32_t>(info.num_components);
    if (width > dev.widthPixel || height > dev.heightPixel) {
        DBG_ERR("page frame %ux%u is larger than the %ux%u asked for\n", width, height,
                dev.widthPixel, dev.heightPixel);
        run.stream_status = SANE_STATUS_IO_ERROR;
        return false;
    }
    if (components != channels) {
        DBG_ERR("page of %u channels for a mode of %u\n", components, channels);
        run.stream_status = SANE_STATUS_IO_ERROR;
        return false;
    }
    PageShape shape;
    run.stream_status = ShapePage(width, height, channels, run.order.requested, dev.xResolution,
                                  dev.yResolution, run.order.black_white, &shape);
    if (run.stream_status != SANE_STATUS_GOOD)
        return false;
    try {
        run.stream = std::make_unique<PageStream>(shape, TakeFinished, this);
    } catch (const std::bad_alloc &) {
        run.stream_status = SANE_STATUS_NO_MEM;
    }
    if (run.stream_status == SANE_STATUS_GOOD)
        run.stream_status = run.stream->status();
    if (run.stream_status != SANE_STATUS_GOOD) {
        if (run.stream_status == SANE_STATUS_NO_MEM)
            DBG_ERR("no memory to scale the page\n");
        return false;
    }
    if (shape.black_white)
        DBG_INFO("Convert gray image to 1 bit B/W image!\n");
    run.framed = true;
    Shared &s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.framed = true;
    s.params = shape.params;
    s.state = JobState::Streaming;
    s.lines_cv.notify_all();
    return true;
}

bool ScanJob::TakeFinished(void *ctx, const uint8_t *line, size_t bytes)
{
    return static_cast<ScanJob *>(ctx)->AppendLine(line, bytes);
}

// A finished line joins the queue once the window has room for it.
bool ScanJob::AppendLine(const uint8_t *line, size_t bytes)
{
    Shared &s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    // A full window waits until the reads have taken half of it: the
    // decoder then makes many lines at a time, not one per read.
    if (s.lines.size() >= kDecodeWindow) {
        s.decoder_waiting = true;
        while (s.lines.size() > kDecodeWindow / 2 && !cancelled())
            s.room_cv.wait_for(lock, kCancelSlice);
        s.decoder_waiting = false;
    }
    if (cancelled())
        return false;
    if (!s.lines.Append(line, bytes)) {
        DBG_ERR("no memory for the page's lines\n");
        static_cast<PageRun *>(tBand.run)->lines_no_memory = true;
        return false;
    }
    UpdateReady();
    if (s.reader_wants > 0 && s.lines.size() >= s.reader_wants) {
        s.reader_wants = 0;
        s.lines_cv.notify_all();
    }
    return true;
}

} // namespace tamrik
