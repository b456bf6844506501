/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "driver/job.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "common/cancel_watch.h"
#include "common/debugtool.h"
#include "common/never_destroyed.h"
#include "common/timings.h"
#include "protocol/scanner.h"
#include "transport/default_channel.h"

namespace
{

using tamrik::DeviceSession;
using tamrik::Timing;

// --- status mapping ---------------------------------------------------------

// How a device code becomes the driver's status. The operations read
// different columns; a code without a row is GOOD in every column.
struct StatusMapping {
    DEVSTATUS code;
    SCAN_Status open;        // Drv_open, once the retries are over
    SCAN_Status start_close; // Drv_start, Drv_close
    SCAN_Status cancel;      // Drv_cancel
};

// clang-format off
constexpr StatusMapping kStatusMap[] = {
    // code                        Drv_open                  Drv_start, Drv_close      Drv_cancel
    {STATUS_OK,                    SCAN_STATUS_GOOD,         SCAN_STATUS_GOOD,         SCAN_STATUS_GOOD},
    // Drv_open sees busy and warming up only when the last retry still did.
    {STATUS_USEWITHOUTLOCK,        SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_GOOD},
    {STATUS_WARMINGUP,             SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_GOOD,         SCAN_STATUS_GOOD},
    {STATUS_POWEREDOFF,            SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY},
    {STATUS_SCANSTOPPED,           SCAN_STATUS_GOOD,         SCAN_STATUS_CANCELLED,    SCAN_STATUS_GOOD},
    {STATUS_ERROR,                 SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY},
    {STATUS_Timeout,               SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY,  SCAN_STATUS_DEVICE_BUSY},
    {STATUS_Error_ADF_CoverOpen,   SCAN_STATUS_COVER_OPEN,   SCAN_STATUS_COVER_OPEN,   SCAN_STATUS_COVER_OPEN},
    {STATUS_Error_ADF_Jam,         SCAN_STATUS_JAMMED,       SCAN_STATUS_JAMMED,       SCAN_STATUS_JAMMED},
};
// clang-format on

SCAN_Status MapStatus(DEVSTATUS code, SCAN_Status StatusMapping::*column)
{
    for (const StatusMapping &row : kStatusMap)
        if (row.code == code)
            return row.*column;
    return SCAN_STATUS_GOOD;
}

bool StillWaiting(DEVSTATUS code)
{
    return code == STATUS_USEWITHOUTLOCK || code == STATUS_WARMINGUP;
}

// --- the page file ----------------------------------------------------------

constexpr size_t kPageBufferSize = 65536;

struct FreeDeleter {
    void operator()(void *p) const
    {
        free(p);
    }
};

class UniqueFd
{
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.fd_)
    {
        other.fd_ = -1;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const
    {
        return fd_;
    }
    explicit operator bool() const
    {
        return fd_ >= 0;
    }
    // Closes now; false when the system reports that written data was lost.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

// The page file sits at a fixed path in a folder everyone may write to. It
// is opened without following a symbolic link, created for its owner alone,
// and only a regular file of our own is used (made private, then emptied):
// a page must neither be readable by others nor land in their file.
// O_NONBLOCK keeps a planted FIFO or device from stalling the open; regular
// files ignore it.
UniqueFd OpenPageFile(const char *path)
{
    if (path == nullptr)
        return UniqueFd();
    UniqueFd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd)
        return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return UniqueFd();
    if ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0)
        return UniqueFd();
    if (ftruncate(fd.get(), 0) != 0)
        return UniqueFd();
    return fd;
}

bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool IsCanceled(const bool *flag)
{
    return flag != nullptr && tamrik::LoadFlag(flag);
}

// --- a device that has gone silent -------------------------------------------

using Clock = std::chrono::steady_clock;

// Whether a read that failed now, having begun at `since`, ran its whole
// time-out. The network channel counts its time-out in whole seconds of the
// clock, so it may give up up to a second early.
bool RanOut(Clock::time_point since, int timeout_seconds)
{
    return timeout_seconds > 0 && Clock::now() - since >= std::chrono::seconds(timeout_seconds - 1);
}

// The reads of a page; one that runs its whole time-out marks the device
// silent.
bool ReadPageStatus(DeviceSession &s, ScanStatus *status, int timeout)
{
    const Clock::time_point since = Clock::now();
    if (tamrik::ReadScanStatus(s.channel, status, timeout))
        return true;
    s.silent = s.silent || RanOut(since, timeout);
    return false;
}

size_t ReadPageData(DeviceSession &s, char *buffer, int size, int timeout)
{
    const Clock::time_point since = Clock::now();
    const size_t got = tamrik::ReadScanData(s.channel, buffer, size, timeout);
    if (got == 0)
        s.silent = s.silent || RanOut(since, timeout);
    return got;
}

DEVSTATUS LockNoting(DeviceSession &s)
{
    const Clock::time_point since = Clock::now();
    const DEVSTATUS code = tamrik::Lock(s.channel);
    if (code == STATUS_Timeout)
        s.silent = s.silent || RanOut(since, Timing().status_read_s);
    return code;
}

// A device that let a read run its whole time-out is not waited for again:
// the page on its way gets one abort and the device one unlock, each answer
// waited for a moment. A device that comes back takes both. The abort's
// drain is allowed longer than its first answer, so that an abort nobody
// answers counts as silence rather than as a device still sending.
DEVSTATUS LetSilentDeviceGo(DeviceSession &s)
{
    const int wait = Timing().silent_answer_s;
    DBG_INFO("the device has not answered for the whole time-out: it is let go without waiting "
             "for it\n");
    s.band_left = 0;
    if (s.page_running) {
        s.page_running = false;
        const tamrik::AbortOutcome aborted = tamrik::AbortScan(s.channel, 2 * wait, wait);
        if (aborted == tamrik::AbortOutcome::NotSent ||
            aborted == tamrik::AbortOutcome::ClosedChannel)
            return STATUS_Timeout;
    }
    return tamrik::UnlockOnce(s.channel, wait);
}

// A lock is never answered with the end of an aborted page: that is the
// answer of an abort sent to a device that had gone silent, coming in late
// with the answers after it, now that the device is back. They would be
// read as the answers of this job's commands: the channel is opened afresh,
// which drops them (a USB channel drains what the device sends until it is
// quiet; a new connection starts empty), and the lock is sent again. False,
// with the channel closed, when it does not open again.
bool LockAgainAfterLateAnswers(DeviceSession &s, const VELKOR_Scanner &dev, DEVSTATUS *code)
{
    DBG_INFO("the lock was answered by the end of an aborted page: the answers to an earlier "
             "job come in late; they are dropped and the lock is sent again\n");
    tamrik::ScannerClose(s.channel);
    if (!tamrik::ScannerOpen(s.channel, dev)) {
        s.access_denied = s.channel.OpenDenied();
        return false;
    }
    *code = LockNoting(s);
    DBG_INFO("scanner_lock return 0x%02X\n", static_cast<unsigned>(*code));
    return true;
}

// --- the page file's page ----------------------------------------------------

// Moves one announced block into the file, in pieces of the buffer's size.
bool CopyBlock(DeviceSession &s, int fd, char *buffer, size_t size)
{
    while (size > 0) {
        const size_t piece = size < kPageBufferSize ? size : kPageBufferSize;
        if (ReadPageData(s, buffer, static_cast<int>(piece), Timing().page_read_s) == 0)
            return false;
        if (!WriteAll(fd, buffer, piece))
            return false;
        size -= piece;
    }
    return true;
}

// Polls and stores until the page ends. True at a good page end; false when
// the page has to be given up (cancel, silence, a failed read or write, a
// page end that carries an error).
bool ReceivePage(DeviceSession &s, int fd, char *buffer, const bool *isCanceled, ScanStatus *status)
{
    bool received = false;
    for (;;) {
        if (IsCanceled(isCanceled))
            return false;
        // An answer that is neither data nor a page end leaves the record as
        // it was; without this it would announce the last block once more.
        status->data_size = 0;
        if (!ReadPageStatus(s, status, Timing().page_read_s))
            return false;
        if (status->status == ScanStatus_End)
            s.page_running = false;
        if (status->error_code != 0)
            return false;
        if (status->status == ScanStatus_End) {
            if (received)
                DBG_INFO("Page End. adf status=0x%02X\n", static_cast<unsigned>(status->adfStatus));
            else
                DBG_INFO("Page End without data. adf status=0x%02X\n",
                         static_cast<unsigned>(status->adfStatus));
            return true;
        }
        if (status->data_size > 0) {
            if (!CopyBlock(s, fd, buffer, static_cast<size_t>(status->data_size)))
                return false;
            received = true;
        }
    }
}

// --- bands ------------------------------------------------------------------

// A job that ends while a block is half handed out: its rest is still on the
// way, and the next answer read must be the device's next record, not page
// bytes. The rest is read and dropped, waiting no longer than an abort does.
void DropBandRest(DeviceSession &s)
{
    const tamrik::Timings &t = Timing();
    const int timeout = t.page_read_s < t.abort_read_s ? t.page_read_s : t.abort_read_s;
    std::array<char, DRV_SCAN_BAND_CAPACITY> scrap;
    while (s.band_left > 0) {
        const size_t piece = s.band_left < scrap.size() ? s.band_left : scrap.size();
        if (tamrik::ReadScanData(s.channel, scrap.data(), static_cast<int>(piece), timeout) == 0)
            break;
        s.band_left -= piece;
    }
    s.band_left = 0;
}

// Stops the page on its way: the rest of a block half handed out, then the
// abort with its drain. A drain that had to close the channel on a device
// still sending leaves a USB device locked, since a closed USB channel,
// unlike a closed connection, does not release the lock: the channel is
// opened again (which drops what the device sent meanwhile) so that the
// unlock can follow.
tamrik::AbortOutcome AbortPage(DeviceSession &s, int drain_seconds, int first_answer_seconds)
{
    DropBandRest(s);
    s.page_running = false;
    const tamrik::AbortOutcome outcome =
        tamrik::AbortScan(s.channel, drain_seconds, first_answer_seconds);
    if (outcome == tamrik::AbortOutcome::ClosedChannel && s.device.type_io == IOTYPE_USB) {
        DBG_INFO("the device sent on after the abort: its channel is opened again to unlock\n");
        tamrik::ScannerOpen(s.channel, s.device);
    }
    return outcome;
}

// Unlocks, after an abort of the page on its way.
DEVSTATUS EndJobOnDevice(DeviceSession &s, int drain_seconds, int first_answer_seconds,
                         bool give_up_on_silence)
{
    if (s.silent)
        return LetSilentDeviceGo(s);
    // A page given up on its way (a read that failed or timed out) would go
    // on after the unlock, into the answers of whoever comes next.
    bool silent = false;
    if (s.page_running) {
        DBG_INFO("Drv_close: the page is still on its way, aborting it\n");
        silent = AbortPage(s, drain_seconds, first_answer_seconds) == tamrik::AbortOutcome::Silent;
    } else {
        DropBandRest(s);
    }
    // A device that did not answer the abort gets one unlock, waited for as
    // briefly: it takes the commands when it comes back.
    return silent ? tamrik::UnlockOnce(s.channel, first_answer_seconds)
                  : tamrik::Unlock(s.channel, give_up_on_silence);
}

} // namespace

namespace tamrik
{

void SetDriverTiming(const DriverTiming *timing)
{
    static Timings table;
    if (timing == nullptr) {
        SetTimings(nullptr);
        return;
    }
    table = Timings{};
    table.lock_retry_pause = std::chrono::microseconds(timing->retry_pause_us);
    table.page_read_s = timing->scan_timeout_seconds;
    SetTimings(&table);
}

DeviceSession &DefaultSession()
{
    static NeverDestroyed<DeviceSession> session(DefaultChannel());
    return *session;
}

SCAN_Status OpenJob(DeviceSession &s, const VELKOR_Scanner &dev)
{
    DBG_INFO("Run into Drv_open\n");
    s.band_left = 0;
    s.open = false;
    s.device = dev;
    s.page_running = false;
    s.last_code = STATUS_Timeout;
    s.access_denied = false;
    s.silent = false;
    if (!ScannerOpen(s.channel, dev)) {
        s.access_denied = s.channel.OpenDenied();
        return SCAN_STATUS_ACCESS_DENIED;
    }
    DEVSTATUS code = LockNoting(s);
    DBG_INFO("scanner_lock return 0x%02X\n", static_cast<unsigned>(code));
    if (code == STATUS_SCANSTOPPED && !LockAgainAfterLateAnswers(s, dev, &code))
        return SCAN_STATUS_ACCESS_DENIED;

    const Timings &t = Timing();
    if (StillWaiting(code) && t.lock_retries > 0)
        DBG_WARN("printer %s, retrying for up to %lld s\n",
                 code == STATUS_WARMINGUP ? "warming up" : "busy",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            t.lock_retry_pause * t.lock_retries)
                                            .count()));
    bool open = true;
    for (int retry = 0; retry < t.lock_retries && StillWaiting(code); ++retry) {
        ScannerClose(s.channel);
        open = false;
        // A job that is cancelled while it waits for the device stops here.
        if (!PauseUnlessCancelled(s.channel.cancel_flag(), t.lock_retry_pause)) {
            DBG_INFO("Drv_open: cancelled while the device was busy\n");
            return SCAN_STATUS_CANCELLED;
        }
        if (ScannerOpen(s.channel, dev)) {
            open = true;
            code = LockNoting(s);
        }
    }
    // Still busy or warming up after the last retry: the device is not ours,
    // and nothing stays open.
    if (StillWaiting(code) && open) {
        ScannerClose(s.channel);
        open = false;
    }
    s.open = open;
    s.last_code = code;
    return MapStatus(code, &StatusMapping::open);
}

SCAN_Status StartPage(DeviceSession &s, const VELKOR_ScanParam &param)
{
    DBG_INFO("Run into Drv_start\n");
    s.band_left = 0;
    const DEVSTATUS code = SetParameters(s.channel, BuildScanInfo(FactsOf(s.device), param));
    DBG_INFO("scanner_set_parameters return %d\n", static_cast<int>(code));
    s.page_running = code == STATUS_OK;
    s.last_code = code;
    return MapStatus(code, &StatusMapping::start_close);
}

STATUS_ADF FeederStatus(DeviceSession &s)
{
    DBG_INFO("Run into Drv_get_adf_status\n");
    return AdfStatus(s.channel);
}

SCAN_Status CloseJobChannel(DeviceSession &s, int drain_seconds, int first_answer_seconds,
                            bool give_up_on_silence)
{
    const DEVSTATUS code =
        EndJobOnDevice(s, drain_seconds, first_answer_seconds, give_up_on_silence);
    ScannerClose(s.channel);
    s.open = false;
    s.last_code = code;
    return MapStatus(code, &StatusMapping::start_close);
}

SCAN_Status CancelJob(DeviceSession &s)
{
    DBG_INFO("Run into Drv_cancel\n");
    const Timings &t = Timing();
    if (s.silent) {
        const DEVSTATUS code = LetSilentDeviceGo(s);
        ScannerClose(s.channel);
        s.open = false;
        return MapStatus(code, &StatusMapping::cancel);
    }
    if (AbortPage(s, t.abort_drain_s, t.abort_read_s) == AbortOutcome::NotSent) {
        ScannerClose(s.channel);
        s.open = false;
        return SCAN_STATUS_GOOD;
    }
    const DEVSTATUS code = Unlock(s.channel);
    ScannerClose(s.channel);
    s.open = false;
    return MapStatus(code, &StatusMapping::cancel);
}

SCAN_RESULT ReceiveBand(DeviceSession &s, char *buffer, size_t *retSize, BandEnd *end,
                        bool skip_empty)
{
    *end = BandEnd{};
    if (retSize != nullptr)
        *retSize = 0;
    if (buffer == nullptr || retSize == nullptr)
        return {SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};

    const int timeout = Timing().page_read_s;
    while (s.band_left == 0) {
        ScanStatus status;
        memset(&status, 0, sizeof status);
        if (!ReadPageStatus(s, &status, timeout))
            return {SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};
        if (status.status == ScanStatus_End) {
            s.page_running = false;
            end->seen = true;
            end->flag = static_cast<int>(status.error_code);
            DBG_INFO("Page End. adf status=0x%02X\n", static_cast<unsigned>(status.adfStatus));
            return {SCAN_STATUS_EOF, status.adfStatus};
        }
        if (status.data_size > 0)
            s.band_left = static_cast<size_t>(status.data_size);
        else if (!skip_empty)
            return {SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};
    }

    // A block larger than a band goes out over several calls.
    const size_t piece =
        s.band_left < DRV_SCAN_BAND_CAPACITY ? s.band_left : DRV_SCAN_BAND_CAPACITY;
    if (ReadPageData(s, buffer, static_cast<int>(piece), timeout) == 0) {
        s.band_left = 0;
        return {SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};
    }
    s.band_left -= piece;
    *retSize = piece;
    return {SCAN_STATUS_GOOD, STATUS_ADF_PAPER_EMPTY};
}

SCAN_RESULT ScanToFile(DeviceSession &s, const char *file, bool *isCanceled)
{
    DBG_INFO("Run into Drv_scan2File\n");
    ScanStatus status;
    memset(&status, 0, sizeof status);

    UniqueFd out = OpenPageFile(file);
    if (!out) {
        DBG_ERR("Fail to create file %s\n", file != nullptr ? file : "(null)");
        return {SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};
    }
    const std::unique_ptr<char, FreeDeleter> buffer(
        static_cast<char *>(calloc(kPageBufferSize, 1)));
    const bool page_good = buffer && ReceivePage(s, out.get(), buffer.get(), isCanceled, &status);
    const bool file_good = out.close();

    if (page_good && file_good)
        return {IsCanceled(isCanceled) ? SCAN_STATUS_CANCELLED : SCAN_STATUS_GOOD,
                status.adfStatus};
    const bool stopped = IsCanceled(isCanceled) || status.error_code == STATUS_SCANSTOPPED;
    return {stopped ? SCAN_STATUS_CANCELLED : SCAN_STATUS_IO_ERROR, STATUS_ADF_PAPER_EMPTY};
}

} // namespace tamrik

// --- the exported job control, on the process's default channel ----------------

extern "C" {

SCAN_Status Drv_open(VELKOR_Scanner dev)
{
    return tamrik::OpenJob(tamrik::DefaultSession(), dev);
}

SCAN_Status Drv_close(void)
{
    DBG_INFO("Run into Drv_close\n");
    const tamrik::Timings &t = tamrik::Timing();
    return tamrik::CloseJobChannel(tamrik::DefaultSession(), t.abort_drain_s, t.abort_read_s);
}

SCAN_Status Drv_start(VELKOR_ScanParam param)
{
    return tamrik::StartPage(tamrik::DefaultSession(), param);
}

SCAN_Status Drv_cancel(void)
{
    return tamrik::CancelJob(tamrik::DefaultSession());
}

STATUS_ADF Drv_get_adf_status(void)
{
    return tamrik::FeederStatus(tamrik::DefaultSession());
}

SCAN_RESULT Drv_scan2File(const char *file, bool *isCanceled)
{
    return tamrik::ScanToFile(tamrik::DefaultSession(), file, isCanceled);
}

SCAN_RESULT Drv_scanBand(char *buffer, size_t *retSize)
{
    DBG_INFO("Run into Drv_scanBand\n");
    tamrik::BandEnd end;
    return tamrik::ReceiveBand(tamrik::DefaultSession(), buffer, retSize, &end, false);
}

SCAN_Status Drv_get_parameters(void * /*callback*/)
{
    return SCAN_STATUS_GOOD;
}

SCAN_Status Drv_read(unsigned char * /*buf*/, int * /*len*/)
{
    return SCAN_STATUS_GOOD;
}

void Drv_get_backend_error_code(int * /*errCode*/) {}

} // extern "C"
