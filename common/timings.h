/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// How long every layer waits for a device: one table, read by the
// transports, the command protocol, job control and the SANE layer's jobs.
// The values are the device's; tests put shorter ones in. Times that cross
// the exported C interface stay whole seconds there.
#ifndef TAMRIK_COMMON_TIMINGS_H
#define TAMRIK_COMMON_TIMINGS_H

#include <stddef.h>

#include <chrono>

namespace tamrik
{

struct Timings {
    // --- the command protocol
    int command_write_s = 6; // one command record out
    int status_read_s = 6;   // the status answer of lock, unlock, scan information
    int feeder_read_s = 30;  // the feeder state's answer
    int page_read_s = 30;    // every status poll and data read of a page
    // The drain after an abort: each read, the wait for the first answer,
    // and the whole drain in time and in bytes (a device that keeps sending
    // must not hold the cancel path for ever).
    int abort_read_s = 8;
    int abort_drain_s = 24;
    size_t abort_drain_bytes = size_t(64) << 20;
    int unlock_attempts = 3;
    std::chrono::milliseconds unlock_pause{50};

    // --- job control
    int lock_retries = 30; // a busy or warming-up device, with a fresh connection each time
    std::chrono::microseconds lock_retry_pause{2000000};

    // --- a job that was cancelled
    int cancel_first_answer_s = 2; // its abort's first answer, then its one unlock
    int net_cancel_drain_s = 5;    // a network device's lock goes with the connection

    // --- a device that let a read of its job run the whole time-out: the
    // answers of its one abort and its one unlock
    int silent_answer_s = 1;

    // --- the transports
    int connect_s = 8;
    std::chrono::milliseconds poll_pause{20}; // a network read or write that found nothing
    std::chrono::milliseconds usb_slice{100}; // a USB transfer watched by a cancel flag
    // What a new USB data channel drops of the last job's bytes: until the
    // pipe is quiet, at most this long.
    std::chrono::milliseconds usb_stale_quiet{100};
    std::chrono::seconds usb_stale_most{8};
    std::chrono::milliseconds usb_device_id{3000};
};

// The table in force: the device's, or what a test put in.
const Timings &Timing();
// nullptr restores the device's table. For tests, before any job runs.
void SetTimings(const Timings *timings);

} // namespace tamrik

#endif
