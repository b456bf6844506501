/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Scan start, line delivery and cancellation: the job logic behind
// sane_tamrik_start, _get_parameters, _read, _cancel, _set_io_mode and
// _get_select_fd.
//
// A job as it runs: the start of a page checks the area and the machine's
// memory, hands the page to the handle's job (scan_job.h), whose reader
// opens and locks the device at the start of a job and pulls the page, and
// waits for the page's frame: its size, from which the parameters are
// fixed until the next start. Reads then hand out the lines as the reader
// finishes them. A flatbed job is one page; a feeder job is one page per
// start until the feeder is empty. Nothing is written to disk.
#ifndef TAMRIK_SANE_API_SCAN_H
#define TAMRIK_SANE_API_SCAN_H

#include <stdbool.h>
#include <stdint.h>

#include <sane/sane.h>

#ifdef __cplusplus
extern "C" {
#endif

SANE_Status sane_tamrik_start(SANE_Handle handle);
SANE_Status sane_tamrik_get_parameters(SANE_Handle handle, SANE_Parameters *params);
SANE_Status sane_tamrik_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                             SANE_Int *length);
void sane_tamrik_cancel(SANE_Handle handle);
/* Non-blocking reads answer GOOD with length 0 when no line is ready; the
 * select descriptor is readable while lines are ready, once the page has
 * ended and after a cancel. */
SANE_Status sane_tamrik_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
SANE_Status sane_tamrik_get_select_fd(SANE_Handle handle, SANE_Int *fd);

/* Feeds the remaining sheets of a feeder job through the scanner. */
void drv_cancelADFPages(SANE_Handle handle);

/* The page file of programs that receive pages with Drv_scan2File; the
 * SANE entry points write none. */
extern const char *kScanFilePath;

#ifdef __cplusplus
}

namespace tamrik
{

struct SaneHandle;

// The entry points' work, on a handle that was found open.
SANE_Status StartScan(SaneHandle &handle);
SANE_Parameters GetScanParameters(SaneHandle &handle);
SANE_Status ReadScan(SaneHandle &handle, SANE_Byte *data, SANE_Int max_length, SANE_Int *length);
// Async-signal-safe, from any thread.
void CancelScan(SaneHandle &handle) noexcept;
// Writes the job's fields of the handle's C record from the job's state.
void UpdateRecord(SaneHandle &handle);
void FeedOutSheets(SaneHandle &handle);
// Ends a job that is still running on this handle and waits until its
// reader has closed the device. Close and exit call it.
void EndJob(SaneHandle *handle);

} // namespace tamrik
#endif

#endif
