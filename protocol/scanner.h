/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The scanner command protocol: the operations the scan driver uses to lock
 * a device, describe a scan, collect its pages and abort it. Each operation
 * writes one fixed-size record through the device channel and reads the
 * answer with a fixed time-out. */
#ifndef TAMRIK_PROTOCOL_SCANNER_H
#define TAMRIK_PROTOCOL_SCANNER_H

#include <stdbool.h>
#include <stddef.h>

#include "velkor_types.h"
#include "velkor_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the scan-information record for one page. */
SCANINFO ParameterConvert(const VELKOR_ScanParam parameter);

bool scanner_open(VELKOR_Scanner scanner);
void scanner_close(void);
DEVSTATUS scanner_lock(void);
DEVSTATUS scanner_unlock(void);
/* The feeder state, or STATUS_ADF_PAPER_EXIST when no valid answer came. */
STATUS_ADF scanner_get_adf_status(void);
DEVSTATUS scanner_set_parameters(SCANINFO info);
/* Nothing travels for these two: the device starts on the scan information
 * and stops at the page end or an abort. */
bool scanner_start(void);
bool scanner_stop(void);
/* One status poll; false (and *status untouched) when nothing arrived. */
bool scanner_get_scan_status_time(ScanStatus *status, int timeout_second);
bool scanner_get_scan_status(ScanStatus *status);
/* Reads exactly buffer_size bytes of image data; 0 on failure. */
size_t scanner_get_scan_data_time(char *buffer, int buffer_size, int timeout_second);
size_t scanner_get_scan_data(char *buffer, int buffer_size);
/* Sends abort and drops what the device still sends for the page. */
bool scanner_abort(void);

#ifdef __cplusplus
}

#include <time.h>

#include "common/device_facts.h"
#include "transport/channel.h"

namespace tamrik
{

// Where the scan information takes the time from. The default reads the
// system clock; tests put a fixed moment in.
struct ScanInfoClock {
    time_t (*now)();       // seconds since the epoch
    int (*minutes_west)(); // time-zone member of ftime
};
void SetScanInfoClock(const ScanInfoClock *clock); // nullptr restores the system clock

// The operations above, on a channel of the caller's. The exported ones
// work on the process's default channel.
bool ScannerOpen(Channel &ch, const VELKOR_Scanner &scanner);
void ScannerClose(Channel &ch);
DEVSTATUS Lock(Channel &ch);
// Unlock tries a few times (with give_up_on_silence, no more once an
// attempt got no answer at all); UnlockOnce once, its answer waited for
// timeout_seconds.
DEVSTATUS Unlock(Channel &ch, bool give_up_on_silence = false);
DEVSTATUS UnlockOnce(Channel &ch, int timeout_seconds);
STATUS_ADF AdfStatus(Channel &ch);
DEVSTATUS SetParameters(Channel &ch, const SCANINFO &info);
bool ReadScanStatus(Channel &ch, ScanStatus *status, int timeout_second);
size_t ReadScanData(Channel &ch, char *buffer, int buffer_size, int timeout_second);
// The scan information of one page of a device with these facts (the bed
// it tells the device of); ParameterConvert's is the first row's.
SCANINFO BuildScanInfo(const DeviceFacts &facts, const VELKOR_ScanParam &parameter);

// How an abort went.
enum class AbortOutcome {
    NotSent,       // the abort could not be written
    Drained,       // what the device still sent of the page was dropped, to its end
    Silent,        // no answer at all: the channel is left as it is
    ClosedChannel, // the device was still sending when the drain ran out: closed
};
// Sends abort and drops what the device still sends for the page, giving up
// after drain_seconds in all; the first answer is waited for
// first_answer_seconds. scanner_abort allows the drain and the first answer
// the times of the timing table.
AbortOutcome AbortScan(Channel &ch, int drain_seconds, int first_answer_seconds);

} // namespace tamrik
#endif

#endif
