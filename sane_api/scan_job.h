/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A scan job of one handle, its reader thread and its decoder.
//
// The reader lives for the job, across the sheets of a feeder job. It claims
// the device, opens and locks it on a channel of the job's own (waiting out
// a busy one), asks the device for each page that a start orders and takes
// the page's blocks as fast as the device sends them, keeping the page as it
// came: its JPEG bytes, a few per cent of the decoded page. It never waits
// for the front end, so a slow reader never holds the device back.
//
// A decoder runs beside it for each page: it decodes the JPEG bytes as they
// arrive, scales and packs the rows (PageStream) and puts the finished lines
// into a queue that reads hand out from. It runs ahead of the reads by a
// bounded window of finished lines and then waits for the reads, so the
// decoded page is never in memory whole. At the end of the job, or on a
// cancel, the reader aborts a page still on its way, unlocks the device,
// closes the channel and gives the device back.
//
// A feeder job that leaves blank sheets out takes each sheet whole before
// its decoder starts and measures its compressed page (image/ink_measure); a
// blank sheet is dropped and the next one asked for. Such a sheet's first
// line comes once the device has sent all of it.
//
// The front end's thread starts a page and waits only for its frame (the
// page's size, from the first rows) or for its end; reads take whatever
// lines are ready. A cancel, from any thread or a signal handler, only
// raises a flag and makes the select descriptor readable; the reader, the
// decoder and every wait of the front end's thread look at the flag every
// few milliseconds.
//
// A job belongs to the process that began it. In a child made by fork the
// threads are not there: close and exit let the job go without waiting for
// them, and its device counts as free.
#ifndef TAMRIK_SANE_API_SCAN_JOB_H
#define TAMRIK_SANE_API_SCAN_JOB_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
    bool feed_out = false;   // no page: the rest of the feeder goes through unread
    bool skip_blank = false; // blank feeder sheets are left out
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

// The page as the device sent it, its bytes in the order they came, kept
// whole until the next page.
class CompressedPage
{
  public:
    // False when no memory could be had.
    bool Append(const char *bytes, size_t size);
    // Copies up to max bytes from `offset` on; the count copied.
    size_t Copy(size_t offset, char *out, size_t max) const;
    size_t size() const
    {
        return size_;
    }
    void Clear();

  private:
    std::vector<std::vector<char>> chunks_;
    size_t size_ = 0;
};

// Where a job is. A page is over (its status final, its lines the last
// ones) from BetweenSheets on.
enum class JobState {
    Idle,          // no job has begun
    Opening,       // the reader claims, opens and locks the device
    Asked,         // a page is ordered: the device is asked for it
    Streaming,     // the page's frame is known; its lines go out as they are made
    BetweenSheets, // the page is over and the job goes on: it waits for its next order
    Ending,        // the page is over and the job with it: the device is let go
    Over,          // the reader has ended
};

// What the SANE layer sees of a job, taken at one moment.
struct JobView {
    JobState state = JobState::Idle;
    bool cancelled = false;
    bool completed = false; // the job came to its own end
    bool on_feeder = false; // the job began on the feeder
    bool framed = false;    // the page ordered last has its frame
    bool delivered = false; // and a read has handed out its end
    unsigned pages = 0;     // pages of the job that got their frame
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

    // A start begins: nothing of the last page is handed out any more (its
    // lines, its frame), whatever the job does next.
    void ForgetPage();

    JobView View() const;
    JobState state() const;
    // A scan runs, as the I/O mode and the select descriptor see it: from a
    // start that gave a frame until a read hands out the page's end, and
    // between the sheets of a feeder job that goes on.
    bool InScan() const;
    // A page is handed out: from a start that gave a frame until a read
    // hands out its end (or a cancel).
    bool Delivering() const;
    // The reader runs: the device is the job's, and an order can follow.
    bool Running() const;
    // The page ended well and the job waits for the next order (a feeder
    // job between sheets).
    bool Continues() const;
    // The job came to its own end: a flatbed page, or the feeder ran empty.
    bool Completed() const;
    bool cancelled() const
    {
        return cancel_.load(std::memory_order_acquire);
    }

  private:
    struct PageRun;
    struct Shared;
    // What the device's end of a page means for the job.
    struct PageVerdict {
        SANE_Status status = SANE_STATUS_GOOD; // the device's; GOOD: the decode's counts
        bool no_memory = false;                // the page's data found no room
        bool continues = false;                // a feeder job goes on after it
    };

    void Run(VELKOR_Scanner device, PageOrder order);
    void Work(const VELKOR_Scanner &device, PageOrder order);
    SANE_Status OpenDevice(const VELKOR_Scanner &device, bool feeder);
    bool RunPage(const PageOrder &order);
    bool AskForPage(const PageOrder &order);
    std::optional<PageVerdict> TakeSheetNotBlank(PageRun &run);
    bool SheetIsBlank(const PageRun &run);
    void ReceivePage(PageRun &run);
    PageVerdict JudgePage(const PageRun &run);
    void Judged(const PageVerdict &verdict);
    void Decoded(SANE_Status status);
    void PublishWhenKnown();
    SANE_Status DecodedStatus(PageRun &run);
    void FeedOutSheets(const PageOrder &order);
    bool AwaitOrder(PageOrder *order);
    SCAN_Status CloseAtTheEnd();
    void ReleaseClaim();
    void PublishPageEnd(SANE_Status status, bool continues);
    void Finish();

    void DecodePage(PageRun *run);
    bool TakeFrame(PageRun &run);
    bool AppendLine(const uint8_t *line, size_t bytes);

    bool Foreign() const;
    void Abandon();
    void ResetPage();
    void UpdateReady();
    bool PageOver() const;

    static int FetchBand(char *buffer, size_t *size);
    static void TakeLine(unsigned char *data, size_t size, int line, void *caller);
    static bool TakeFinished(void *ctx, const uint8_t *line, size_t bytes);
    static void LibraryMessage(void *ctx, const char *text);

    std::atomic<bool> cancel_{false};
    int event_fd_ = -1;
    pid_t pid_;
    std::thread reader_;

    // What the threads share, under its mutex; on the heap, so that a child
    // after fork can leave it untouched (its lock and its condition
    // variables may be held by threads of the parent).
    std::unique_ptr<Shared> shared_;

    // The reader's alone.
    // How long the drain after an abort may take when the job was
    // cancelled (shorter for a network device, whose lock goes with the
    // connection).
    int cancel_drain_seconds_ = 0;
    // The name the device is claimed by, and whether the reader holds the
    // claim: from the job's claim until the device is closed. The device as
    // the job's trace lines name it.
    std::string claim_;
    std::string label_;
    bool holding_ = false;
    // The feeder's sheets the job has asked for.
    unsigned sheets_ = 0;
    // The job's conversation with its device.
    OwnSession own_;
    DeviceSession &session_ = own_.session();
};

} // namespace tamrik

#endif
