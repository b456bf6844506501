/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The scan job: job control on top of the command protocol, the page file
 * it writes and the bands of a streamed page. */
#ifndef TAMRIK_DRIVER_JOB_H
#define TAMRIK_DRIVER_JOB_H

#include <stdbool.h>
#include <stddef.h>

#include <sane/sane.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A job: Drv_open; per page Drv_start then Drv_scan2File (a feeder job asks
 * Drv_get_adf_status before the first sheet and after a sheet that ended
 * without paper); Drv_close at the end, Drv_cancel after a cancelled page. */

/* Opens the device's channel and locks it, waiting out a busy or warming-up
 * device (the retries and their pause are in the timing table).
 * SCAN_STATUS_DEVICE_BUSY, with the channel closed, when it is still busy
 * after the last retry. */
SCAN_Status Drv_open(VELKOR_Scanner dev);
/* Unlocks the device and closes the channel. */
SCAN_Status Drv_close(void);
/* Sends the scan description of the next page. */
SCAN_Status Drv_start(VELKOR_ScanParam param);
/* Aborts the running page, unlocks and closes. */
SCAN_Status Drv_cancel(void);
/* The feeder state, or STATUS_ADF_PAPER_EXIST when no valid answer came. */
STATUS_ADF Drv_get_adf_status(void);
/* Receives one page into `file` (created 0600, never through a symbolic
 * link, never another user's file). *isCanceled is the caller's cancel flag,
 * which another thread may set: it is read atomically before every poll. */
SCAN_RESULT Drv_scan2File(const char *file, bool *isCanceled);

/* The least room the caller of Drv_scanBand gives it, and the most it writes
 * in one call: the band capacity of the streaming decoder. A larger block of
 * the device is handed out in pieces over successive calls, so that the
 * bands are the page's bytes in order. */
#define DRV_SCAN_BAND_CAPACITY 32768
/* Receives the next band of the current page into buffer (at least
 * DRV_SCAN_BAND_CAPACITY bytes): {GOOD, 0} with *retSize > 0, {EOF, adf} at
 * the page end, {IO_ERROR, 0} otherwise. */
SCAN_RESULT Drv_scanBand(char *buffer, size_t *retSize);

/* Kept for programs that call them; they do nothing. */
SCAN_Status Drv_get_parameters(void *callback);
SCAN_Status Drv_read(unsigned char *buf, int *len);
void Drv_get_backend_error_code(int *errCode);

#ifdef __cplusplus
}

#include <atomic>

#include "transport/channel.h"

namespace tamrik
{

// How long job control waits, for tests: the pause between lock retries and
// every status poll and data read of a page. The rest of the timing table
// keeps the device's values. nullptr restores the device's table.
struct DriverTiming {
    unsigned retry_pause_us;
    int scan_timeout_seconds;
};
void SetDriverTiming(const DriverTiming *timing);

// Job control's part of one conversation with a device: the channel it runs
// on and what it knows of the device's page. A SANE job has one of its own;
// the exported Drv_* functions work on DefaultSession(), over the process's
// default channel. Used by one thread at a time.
struct DeviceSession {
    explicit DeviceSession(Channel &ch) : channel(ch) {}
    DeviceSession(const DeviceSession &) = delete;
    DeviceSession &operator=(const DeviceSession &) = delete;

    Channel &channel;
    // The device the job opened, for a channel that has to be opened again.
    VELKOR_Scanner device{};
    // The last open left the channel open (and no close has closed it since).
    // A device still busy after the last retry, or one that could not be
    // reached, leaves it closed.
    bool open = false;
    // The device was told to scan a page whose end has not been read yet: a
    // job that ends now must stop it before it unlocks.
    bool page_running = false;
    // Bytes of the device's current block not handed out yet.
    size_t band_left = 0;
    // The device's code behind the last open, page start or close: the
    // driver's statuses fold codes that a SANE job tells apart. A channel
    // that did not open counts as no answer (STATUS_Timeout).
    DEVSTATUS last_code = STATUS_OK;
    // The last open found the device, but this user may not open it.
    bool access_denied = false;
    // A read of the job (the lock's answer, a page's poll or data) ran its
    // whole time-out: the device is taken for silent, and the end of the job
    // does not wait for it again (see CloseJobChannel).
    bool silent = false;
};
DeviceSession &DefaultSession();

// A session over a channel of its own: a SANE job's conversation with its
// device. The cancel flag of the job is watched by the channel's waits.
class OwnSession
{
  public:
    DeviceSession &session()
    {
        return session_;
    }
    // Null: the waits run to their time-outs.
    void WatchCancel(const std::atomic<bool> *flag)
    {
        channel_.WatchCancel(flag);
    }

  private:
    Channel channel_;
    DeviceSession session_{channel_};
};

// What ended a page, as ReceiveBand saw it: whether the page end came, and
// the flag it carried (0 for a good page, 9 when the device stopped it).
struct BandEnd {
    bool seen = false;
    int flag = 0;
};

// The exported job control above, on a session of the caller's.
SCAN_Status OpenJob(DeviceSession &s, const VELKOR_Scanner &dev);
SCAN_Status StartPage(DeviceSession &s, const VELKOR_ScanParam &param);
STATUS_ADF FeederStatus(DeviceSession &s);
SCAN_Status CancelJob(DeviceSession &s);
SCAN_RESULT ScanToFile(DeviceSession &s, const char *file, bool *isCanceled);
// Drv_scanBand, also telling how the page ended. With skip_empty, an answer
// that is neither data nor a page end (a block of no bytes, a size of 2^31
// or more, an unknown record) is passed over, as Drv_scan2File does, and the
// device asked again.
SCAN_RESULT ReceiveBand(DeviceSession &s, char *buffer, size_t *retSize, BandEnd *end,
                        bool skip_empty);
// Drv_close with the drain of an abort (for a page still on its way) given
// up after drain_seconds, its first answer waited for first_answer_seconds;
// a device that gives none gets one unlock, waited for as long, before the
// channel is closed. Drv_close allows the times of the timing table. With
// give_up_on_silence an unlock that gets no answer is not tried again: the
// channel is closed at once. A session whose device has gone silent takes
// none of these times: its page gets one abort and the device one unlock,
// each answer waited for the timing table's silent_answer_s, and no drain
// beyond that (Drv_cancel does the same).
SCAN_Status CloseJobChannel(DeviceSession &s, int drain_seconds, int first_answer_seconds,
                            bool give_up_on_silence = false);

// The cancel flag of Drv_scan2File crosses threads; every access goes
// through these.
inline bool LoadFlag(const bool *flag)
{
    return __atomic_load_n(flag, __ATOMIC_SEQ_CST);
}
inline void StoreFlag(bool *flag, bool value)
{
    __atomic_store_n(flag, value, __ATOMIC_SEQ_CST);
}
} // namespace tamrik
#endif

#endif
