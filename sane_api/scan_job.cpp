#include "sane_api/scan_job.h"

#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>

#include "common/cancel_watch.h"
#include "common/debugtool.h"
#include "common/timings.h"
#include "driver/device_claims.h"

namespace
{

// The lines waiting for reads are kept in blocks of this size (or of one
// line, for a longer line).
constexpr size_t kLineBlockBytes = size_t(256) << 10;
// A blocking read that had to wait for lines waits this much longer, at
// most, for this many bytes (or what it asked for, when that is less).
constexpr size_t kReadBatch = size_t(64) << 10;
constexpr auto kReadBatchWait = std::chrono::milliseconds(5);
// Blocks kept for reuse once read.
constexpr size_t kSpareBlocks = 2;

// The job whose page the band function of this thread serves (the band
// function has no context of its own).
thread_local tamrik::ScanJob *tBandJob = nullptr;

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

SANE_Status MapOpen(SCAN_Status opened)
{
    if (opened == SCAN_STATUS_JAMMED)
        return SANE_STATUS_JAMMED;
    if (opened == SCAN_STATUS_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    return opened == SCAN_STATUS_GOOD ? SANE_STATUS_GOOD : SANE_STATUS_DEVICE_BUSY;
}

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
        // A block read to its end is kept for reuse, unless the reader is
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

// --- the page on its way -------------------------------------------------------

struct ScanJob::PageRun {
    PageOrder order;
    JpegDecompressInfo *info = nullptr;
    std::unique_ptr<PageStream> stream;
    // The band function has handed out the page's end, or failed.
    bool ended = false;
    bool failed = false; // silence, a lost connection, a failed read
    BandEnd end;
    STATUS_ADF adf = STATUS_ADF_PAPER_EMPTY;
    bool data = false;  // at least one band came
    bool frame = false; // the frame was taken
    // The page's first band, fetched before the decoder starts (a page
    // that ends without data is not decoded at all), and handed to it first.
    std::array<char, DRV_SCAN_BAND_CAPACITY> first{};
    size_t first_size = 0;
    SANE_Status stream_status = SANE_STATUS_GOOD;
};

ScanJob::ScanJob()
{
    event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_.store(false);
    Drain(event_fd_);
    ready_ = false;
    have_order_ = false;
    job_over_ = false;
    continues_ = false;
    completed_ = false;
    cancel_drain_seconds_ =
        device.type_io == IOTYPE_NET ? Timing().net_cancel_drain_s : Timing().abort_drain_s;
    claimed_ = device.deviceURI;
    ResetPage();
    try {
        reader_ = std::thread(&ScanJob::Run, this, device, first);
    } catch (const std::system_error &) {
        job_over_ = true;
        page_over_ = true;
        return SANE_STATUS_NO_MEM;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status ScanJob::Next(const PageOrder &order)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (job_over_ || !continues_)
        return SANE_STATUS_IO_ERROR;
    ResetPage();
    order_ = order;
    have_order_ = true;
    changed_.notify_all();
    return SANE_STATUS_GOOD;
}

SANE_Status ScanJob::AwaitFrame(SANE_Parameters *params)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!frame_ && !page_over_ && !cancelled())
        changed_.wait_for(lock, kCancelSlice);
    if (cancelled())
        return SANE_STATUS_CANCELLED;
    if (frame_) {
        *params = params_;
        return SANE_STATUS_GOOD;
    }
    return page_status_ == SANE_STATUS_GOOD ? SANE_STATUS_IO_ERROR : page_status_;
}

SANE_Status ScanJob::Read(SANE_Byte *data, SANE_Int max_length, SANE_Int *length, bool blocking)
{
    *length = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    // A blocking read that had to wait takes a few more lines when they
    // follow at once, rather than waking for every line.
    bool waited = false;
    for (;;) {
        if (cancelled())
            return SANE_STATUS_CANCELLED;
        if (waited && !page_over_ && lines_.size() < std::min(size_t(max_length), kReadBatch)) {
            const auto until = std::chrono::steady_clock::now() + kReadBatchWait;
            while (!page_over_ && !cancelled() &&
                   lines_.size() < std::min(size_t(max_length), kReadBatch) &&
                   changed_.wait_until(lock, until) != std::cv_status::timeout) {
            }
            waited = false;
            continue;
        }
        if (!lines_.empty()) {
            *length = static_cast<SANE_Int>(lines_.Take(data, static_cast<size_t>(max_length)));
            UpdateReady();
            return SANE_STATUS_GOOD;
        }
        if (page_over_)
            return page_status_ == SANE_STATUS_GOOD ? SANE_STATUS_EOF : page_status_;
        if (!blocking)
            return SANE_STATUS_GOOD;
        changed_.wait_for(lock, kCancelSlice);
        waited = true;
    }
}

bool ScanJob::FeedOut(const PageOrder &order)
{
    PageOrder feed = order;
    feed.feed_out = true;
    if (Next(feed) != SANE_STATUS_GOOD)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!job_over_ && !cancelled())
        changed_.wait_for(lock, kCancelSlice);
    return true;
}

void ScanJob::Cancel() noexcept
{
    cancel_.store(true, std::memory_order_release);
    Signal(event_fd_);
}

void ScanJob::End()
{
    if (!reader_.joinable())
        return;
    if (Running())
        Cancel();
    reader_.join();
}

bool ScanJob::Running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !job_over_;
}

bool ScanJob::Continues() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return continues_ && !job_over_;
}

bool ScanJob::Completed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

// The descriptor is readable exactly while a read would not wait. It is
// also written by a cancel, which takes no lock; a count that a drain here
// took from a cancel is put back.
void ScanJob::UpdateReady()
{
    const bool ready = cancelled() || !lines_.empty() || page_over_;
    if (ready && !ready_) {
        Signal(event_fd_);
        ready_ = true;
    } else if (!ready && ready_) {
        Drain(event_fd_);
        ready_ = false;
        if (cancelled()) {
            Signal(event_fd_);
            ready_ = true;
        }
    }
}

// A new page: nothing of the last one is left to read. Under mutex_.
void ScanJob::ResetPage()
{
    frame_ = false;
    params_ = SANE_Parameters{};
    page_over_ = false;
    page_status_ = SANE_STATUS_GOOD;
    lines_.Clear();
    UpdateReady();
}

// --- the reader ----------------------------------------------------------------

void ScanJob::Run(VELKOR_Scanner device, PageOrder order)
{
    holding_ = ClaimDevice(device.deviceURI, this);
    if (!holding_) {
        DBG_INFO("sane_start: another handle of this process scans on %s\n", device.deviceURI);
        PublishEnd(SANE_STATUS_DEVICE_BUSY);
    } else {
        channel_.WatchCancel(&cancel_);
        Work(device, order);
        // The close below is not cut short by a cancel: it has its own,
        // shorter waits for a cancelled job.
        channel_.WatchCancel(nullptr);
    }
    // A job that was cancelled, or that ended in an error, still has the
    // device open: a page on its way is aborted, then the device is unlocked
    // and closed.
    if (holding_ && session_.open) {
        DBG_INFO("the job ends: closing the device\n");
        const Timings &t = Timing();
        if (cancelled())
            CloseJobChannel(session_, cancel_drain_seconds_, t.cancel_first_answer_s);
        else
            CloseJobChannel(session_, t.abort_drain_s, t.abort_read_s);
    }
    ReleaseHeldChannels();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!page_over_) {
        page_over_ = true;
        page_status_ = cancelled() ? SANE_STATUS_CANCELLED : SANE_STATUS_IO_ERROR;
    }
    job_over_ = true;
    continues_ = false;
    UpdateReady();
    changed_.notify_all();
}

void ScanJob::Work(const VELKOR_Scanner &device, PageOrder order)
{
    SANE_Status status = OpenDevice(device, order.feeder);
    if (cancelled())
        return;
    if (status != SANE_STATUS_GOOD) {
        // A feeder that answered (empty, jammed, open) leaves a locked
        // device: it is closed before the start hears of it, so that the
        // start that follows, of this handle or another, finds it free.
        if (session_.open)
            CloseAtTheEnd();
        PublishEnd(status);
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
    const SANE_Status opened = MapOpen(OpenJob(session_, device));
    if (opened != SANE_STATUS_GOOD || !feeder || cancelled())
        return opened;
    const STATUS_ADF paper = FeederStatus(session_);
    if (paper == STATUS_ADF_PAPER_EMPTY)
        return SANE_STATUS_NO_DOCS;
    if (paper == STATUS_ADF_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    if (paper == STATUS_ADF_JAM)
        return SANE_STATUS_JAMMED;
    return SANE_STATUS_GOOD;
}

bool ScanJob::AwaitOrder(PageOrder *order)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!have_order_ && !cancelled())
        changed_.wait_for(lock, kCancelSlice);
    continues_ = false;
    if (!have_order_)
        return false;
    *order = order_;
    have_order_ = false;
    return true;
}

// One page: asked of the device, pulled band by band through the decoder
// and the page stream into the line queue, then its end. True when the job
// is over with it.
bool ScanJob::RunPage(const PageOrder &order)
{
    const SCAN_Status started = StartPage(session_, order.dev);
    if (cancelled())
        return true;
    if (started != SCAN_STATUS_GOOD) {
        PublishEnd(static_cast<SANE_Status>(started));
        return true;
    }

    PageRun run;
    run.order = order;
    JpegDecompressInfo info{};
    info.callback = TakeLine;
    info.getBandFunc = FetchBand;
    info.caller = this;
    run.info = &info;
    page_ = &run;
    tBandJob = this;
    DBG_INFO("the page streams\n");
    if (FetchBand(run.first.data(), &run.first_size) == SCAN_STATUS_GOOD)
        JPEGDecompressStart(&info, false);
    if (run.frame && run.stream_status == SANE_STATUS_GOOD && !run.failed && !cancelled())
        run.stream_status = run.stream->Finish();
    // What the device still sends of the page after the image's end, or
    // all of it when the decode gave up.
    DrainPage();
    tBandJob = nullptr;
    page_ = nullptr;
    if (cancelled())
        return true;

    bool over = true;
    page_ = &run;
    const SANE_Status status = EndOfPage(order, &over);
    page_ = nullptr;
    if (cancelled())
        return true;
    PublishEnd(status, !over);
    return over;
}

// How the page ended, and whether the job ends with it: a flatbed job with
// its page, a feeder job when the feeder is empty, any job on an error.
// The device is closed at a good end of the job.
SANE_Status ScanJob::EndOfPage(const PageOrder &order, bool *job_over)
{
    PageRun &run = *page_;
    *job_over = true;
    const bool stopped = !run.failed && run.end.seen && run.end.flag == STATUS_SCANSTOPPED;
    const bool good = !run.failed && run.end.seen && run.end.flag == 0;
    const STATUS_ADF adf = good ? run.adf : STATUS_ADF_PAPER_EMPTY;
    if (adf == STATUS_ADF_JAM)
        return SANE_STATUS_JAMMED;
    if (adf == STATUS_ADF_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    if (!good && !stopped)
        return SANE_STATUS_IO_ERROR;

    if (order.feeder) {
        if (adf == STATUS_ADF_PAPER_EMPTY) {
            const STATUS_ADF paper = FeederStatus(session_);
            if (cancelled())
                return SANE_STATUS_CANCELLED;
            if (paper == STATUS_ADF_PAPER_EMPTY) {
                std::lock_guard<std::mutex> lock(mutex_);
                completed_ = true;
                DBG_INFO("sane_read ADF job end with no paper!\n");
            }
        }
        if (!Completed()) {
            if (stopped)
                return SANE_STATUS_CANCELLED;
            if (!run.frame || run.stream_status != SANE_STATUS_GOOD)
                return run.frame ? run.stream_status : SANE_STATUS_IO_ERROR;
            *job_over = false;
            return SANE_STATUS_GOOD;
        }
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        completed_ = true;
    }

    const SCAN_Status closed = CloseAtTheEnd();
    if (closed == SCAN_STATUS_JAMMED)
        return SANE_STATUS_JAMMED;
    if (closed == SCAN_STATUS_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    if (stopped)
        return SANE_STATUS_CANCELLED;
    if (closed != SCAN_STATUS_GOOD)
        return SANE_STATUS_DEVICE_BUSY;
    // The last sheet of a feeder job that ended without data: the batch is
    // over, not broken.
    if (!run.data && order.feeder) {
        DBG_INFO("sheet without data, feeder empty\n");
        return SANE_STATUS_NO_DOCS;
    }
    if (!run.frame) {
        DBG_INFO("jpeg decompress fail!\n");
        return SANE_STATUS_IO_ERROR;
    }
    return run.stream_status;
}

// drv_cancelADFPages on the reader: each sheet left is scanned and dropped,
// the feeder asked before the first and after each one.
void ScanJob::FeedOutSheets(const PageOrder &order)
{
    DBG_INFO("Run into drv_cancelADFPages\n");
    PageRun run;
    page_ = &run;
    STATUS_ADF paper = FeederStatus(session_);
    while (paper == STATUS_ADF_PAPER_EXIST && !cancelled()) {
        if (StartPage(session_, order.dev) != SCAN_STATUS_GOOD)
            break;
        run = PageRun{};
        if (!DrainPage() || run.end.flag != 0)
            break;
        paper = FeederStatus(session_);
        if (paper != STATUS_ADF_PAPER_EXIST)
            DBG_INFO("sane_read ADF job end with no paper!\n");
    }
    page_ = nullptr;
    if (cancelled())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completed_ = true;
    }
    CloseAtTheEnd();
    PublishEnd(SANE_STATUS_GOOD);
}

// The job is over: the device is unlocked and closed, and a cancel that
// comes now does not cut the unlock short.
SCAN_Status ScanJob::CloseAtTheEnd()
{
    channel_.WatchCancel(nullptr);
    const Timings &t = Timing();
    const SCAN_Status closed = CloseJobChannel(session_, t.abort_drain_s, t.abort_read_s);
    channel_.WatchCancel(&cancel_);
    // The channels are free once closed: a start of another handle that
    // follows this job's end must not find them held.
    ReleaseHeldChannels();
    return closed;
}

// Gives the device channels back, once; after that the reader touches them
// no more, since another handle's job may have taken them.
void ScanJob::ReleaseHeldChannels()
{
    if (!holding_)
        return;
    ReleaseDevice(claimed_.c_str(), this);
    holding_ = false;
}

// Reads the page to its end, dropping the bytes. True when the end came.
bool ScanJob::DrainPage()
{
    std::array<char, DRV_SCAN_BAND_CAPACITY> scrap;
    tBandJob = this;
    while (!page_->ended) {
        size_t size = 0;
        FetchBand(scrap.data(), &size);
    }
    return page_->end.seen;
}

void ScanJob::PublishEnd(SANE_Status status, bool continues)
{
    std::lock_guard<std::mutex> lock(mutex_);
    page_over_ = true;
    page_status_ = status;
    continues_ = continues;
    UpdateReady();
    changed_.notify_all();
}

// --- the decoder's two functions -------------------------------------------

int ScanJob::FetchBand(char *buffer, size_t *size)
{
    *size = 0;
    ScanJob *job = tBandJob;
    if (job == nullptr || job->page_ == nullptr)
        return SCAN_STATUS_IO_ERROR;
    PageRun &run = *job->page_;
    if (run.first_size > 0) {
        memcpy(buffer, run.first.data(), run.first_size);
        *size = run.first_size;
        run.first_size = 0;
        return SCAN_STATUS_GOOD;
    }
    if (run.ended)
        return run.end.seen && run.end.flag == 0 ? SCAN_STATUS_EOF : SCAN_STATUS_IO_ERROR;
    if (job->cancelled()) {
        run.ended = true;
        return SCAN_STATUS_CANCELLED;
    }
    const SCAN_RESULT got = ReceiveBand(job->session_, buffer, size, &run.end, true);
    if (got.scan_status == SCAN_STATUS_GOOD) {
        run.data = true;
        return SCAN_STATUS_GOOD;
    }
    run.ended = true;
    if (got.scan_status == SCAN_STATUS_EOF) {
        run.adf = got.adf_status;
        return run.end.flag == 0 ? SCAN_STATUS_EOF : SCAN_STATUS_IO_ERROR;
    }
    run.failed = true;
    return SCAN_STATUS_IO_ERROR;
}

void ScanJob::TakeLine(unsigned char *data, size_t /*size*/, int line, void *caller)
{
    ScanJob *job = static_cast<ScanJob *>(caller);
    PageRun &run = *job->page_;
    // After a cancel, a failed band or a page the device ended with an
    // error, the decoder makes up the rest of the page: none of it goes out.
    const bool broken = run.failed || (run.end.seen && run.end.flag != 0);
    if (job->cancelled() || broken || run.stream_status != SANE_STATUS_GOOD ||
        (line == 0 && !job->TakeFrame(*run.info))) {
        __atomic_store_n(&run.info->cancel, true, __ATOMIC_RELEASE);
        return;
    }
    run.stream_status = run.stream->Push(data);
    if (run.stream_status != SANE_STATUS_GOOD)
        __atomic_store_n(&run.info->cancel, true, __ATOMIC_RELEASE);
}

// The frame's header, read before the first line: the page's own size. A
// frame larger than the page asked of the device, or of another colour, is
// refused.
bool ScanJob::TakeFrame(const JpegDecompressInfo &info)
{
    PageRun &run = *page_;
    const VELKOR_ScanParam &dev = run.order.dev;
    const uint32_t channels = dev.ScanColor == TrueColor ? 3 : 1;
    const uint32_t width = static_cast<uint32_t>(info.imageWidth);
    const uint32_t height = static_cast<uint32_t>(info.imageHeight);
    const uint32_t components = static_cast<uint32_t>(info.num_components);
    if (width > dev.widthPixel || height > dev.heightPixel) {
        DBG_INFO("page frame %ux%u is larger than the %ux%u asked for\n", width, height,
                 dev.widthPixel, dev.heightPixel);
        run.stream_status = SANE_STATUS_IO_ERROR;
        return false;
    }
    if (components != channels) {
        DBG_INFO("page of %u channels for a mode of %u\n", components, channels);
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
        return false;
    }
    if ((run.stream_status = run.stream->status()) != SANE_STATUS_GOOD)
        return false;
    if (shape.black_white)
        DBG_INFO("Convert gray image to 1 bit B/W image!\n");
    run.frame = true;
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = true;
    params_ = shape.params;
    changed_.notify_all();
    return true;
}

bool ScanJob::TakeFinished(void *ctx, const uint8_t *line, size_t bytes)
{
    return static_cast<ScanJob *>(ctx)->AppendLine(line, bytes);
}

bool ScanJob::AppendLine(const uint8_t *line, size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lines_.Append(line, bytes))
        return false;
    UpdateReady();
    changed_.notify_all();
    return true;
}

} // namespace tamrik
