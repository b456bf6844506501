// A scan job of one handle and the reader thread that runs it.
//
// The reader lives for the job, across the sheets of a feeder job. It takes
// the process's device channels, opens and locks the device (waiting out a
// busy one), asks the device for each page that a start orders, pulls the
// page in bands, decodes them, scales and packs the rows as they come
// (PageStream) and puts the finished lines into a buffer that reads hand
// out from. It never waits for the front end: the buffer holds at most the
// page. At the end of the job, or on a cancel, it aborts a page still on
// its way, unlocks the device, closes the channel and gives the channels
// back.
//
// The front end's thread starts a page and waits only for its frame (the
// page's size, from the first rows) or for its end; reads take whatever
// lines are ready. A cancel, from any thread or a signal handler, only
// raises a flag and makes the select descriptor readable; the reader and
// every wait of the front end's thread look at the flag every few
// milliseconds.
#ifndef TAMRIK_SANE_API_SCAN_JOB_H
#define TAMRIK_SANE_API_SCAN_JOB_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sane/sane.h>

#include "driver/job.h"
#include "image/band_decode.h"
#include "image/page_stream.h"
#include "velkor_types.h"

namespace tamrik
{

// What a start orders of the reader.
struct PageOrder {
    VELKOR_ScanParam dev{};     // the page asked of the device
    unsigned int requested = 0; // the resolution asked for
    bool black_white = false;   // packed to one bit per pixel
    bool feeder = false;
    bool feed_out = false; // no page: the rest of the feeder goes through unread
};

// Finished lines waiting for reads, in blocks that are handed back for reuse
// once read: the memory follows what is waiting, not the page.
class LineQueue
{
  public:
    // False when no memory could be had.
    bool Append(const uint8_t *bytes, size_t size);
    // Moves up to max bytes out; the count moved.
    size_t Take(uint8_t *out, size_t max);
    bool empty() const
    {
        return size_ == 0;
    }
    size_t size() const
    {
        return size_;
    }
    void Clear();

  private:
    struct Block {
        std::vector<uint8_t> bytes;
        size_t used = 0, taken = 0;
    };
    std::deque<Block> blocks_;
    std::vector<Block> spare_;
    size_t size_ = 0;
};

class ScanJob
{
  public:
    ScanJob();
    ~ScanJob();
    ScanJob(const ScanJob &) = delete;
    ScanJob &operator=(const ScanJob &) = delete;

    // Readable while lines are ready, once the page or the job has ended,
    // and after a cancel; -1 when none could be made.
    int select_fd() const
    {
        return event_fd_;
    }

    // A new job on `device` with its first order; a job still running is
    // cancelled and waited for first. Returns at once.
    SANE_Status Begin(const VELKOR_Scanner &device, const PageOrder &first);
    // The next order of the running job (a feeder job between sheets).
    SANE_Status Next(const PageOrder &order);
    // Waits for the frame of the page ordered last (GOOD, with its
    // parameters) or for its end (the status it ended with).
    SANE_Status AwaitFrame(SANE_Parameters *params);
    // Hands out ready lines: GOOD with at least one byte, EOF at the page's
    // end, the page's status when it failed, CANCELLED after a cancel. When
    // nothing is ready a blocking read waits; a non-blocking one answers
    // GOOD with length 0.
    SANE_Status Read(SANE_Byte *data, SANE_Int max_length, SANE_Int *length, bool blocking);
    // Feeds the sheets left in the feeder through and ends the job; waits
    // until the job is over or cancelled. False when no job waits for an
    // order.
    bool FeedOut(const PageOrder &order);
    // Async-signal-safe: a lock-free store and a write to the descriptor.
    void Cancel() noexcept;
    // Cancels a running job and waits until its reader has ended.
    void End();

    // The reader runs: the device is the job's, and an order can follow.
    bool Running() const;
    // The page ended well and the job waits for the next order (a feeder
    // job between sheets).
    bool Continues() const;
    // The job came to its own end: a flatbed page, or the feeder ran empty.
    bool Completed() const;

  private:
    struct PageRun;

    void Run(VELKOR_Scanner device, PageOrder order);
    void Work(const VELKOR_Scanner &device, PageOrder order);
    SANE_Status OpenDevice(const VELKOR_Scanner &device, bool feeder);
    bool RunPage(const PageOrder &order);
    SANE_Status EndOfPage(const PageOrder &order, bool *job_over);
    void FeedOutSheets(const PageOrder &order);
    bool AwaitOrder(PageOrder *order);
    SCAN_Status CloseAtTheEnd();
    void ReleaseHeldChannels();
    bool DrainPage();
    bool TakeFrame(const JpegDecompressInfo &info);
    bool AppendLine(const uint8_t *line, size_t bytes);
    // The page is over with `status`; `continues`: the job goes on with
    // the next order.
    void PublishEnd(SANE_Status status, bool continues = false);
    void ResetPage();
    void UpdateReady();
    bool cancelled() const
    {
        return cancel_.load(std::memory_order_acquire);
    }

    static int FetchBand(char *buffer, size_t *size);
    static void TakeLine(unsigned char *data, size_t size, int line, void *caller);
    static bool TakeFinished(void *ctx, const uint8_t *line, size_t bytes);

    std::atomic<bool> cancel_{false};
    int event_fd_ = -1;
    std::thread reader_;
    // How long the drain after an abort may take when the job was
    // cancelled (shorter for a network device, whose lock goes with the
    // connection).
    int cancel_drain_seconds_ = 0;

    // What both threads share, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool have_order_ = false;
    PageOrder order_;
    bool frame_ = false;
    SANE_Parameters params_{};
    bool page_over_ = true;
    SANE_Status page_status_ = SANE_STATUS_GOOD;
    bool job_over_ = true;
    bool continues_ = false;
    bool completed_ = false;
    bool ready_ = false;
    LineQueue lines_;

    // The page on its way: the reader's alone.
    PageRun *page_ = nullptr;
    // The reader holds the claim on the device: from the job's claim until
    // the device is closed. The reader's alone.
    bool holding_ = false;
    std::string claimed_;
    // The job's conversation with its device; the reader's alone.
    Channel channel_;
    DeviceSession session_{channel_};
};

} // namespace tamrik

#endif
