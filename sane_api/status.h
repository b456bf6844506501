/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// How what the driver and the device say becomes the SANE status a front end
// sees: one table, a row per device code and a column per moment of a job.
//
// The driver's own statuses (for the exported Drv_* functions) fold codes
// that a front end must tell apart: a device that did not answer within the
// protocol's time and one that says it is busy both come out of Drv_open as
// DEVICE_BUSY. A job reads the device's code itself, so that DEVICE_BUSY
// means a printer that says it is busy (or a device held by another
// handle), and a printer that does not answer is an I/O error.
#ifndef TAMRIK_SANE_API_STATUS_H
#define TAMRIK_SANE_API_STATUS_H

#include <sane/sane.h>

#include "velkor_types.h"

namespace tamrik
{

// A status of the driver's that needs no telling apart: the driver numbers
// its statuses as SANE does.
SANE_Status SaneStatusOfDriver(SCAN_Status status);
// Opening and locking the device for a job (the driver's status, the
// device's code behind it, and whether the channel found the device but this
// user may not open it).
SANE_Status SaneStatusOfOpen(SCAN_Status opened, DEVSTATUS code, bool access_denied);
// Asking the device for a page.
SANE_Status SaneStatusOfPageStart(DEVSTATUS code);
// The feeder's state when a feeder job begins.
SANE_Status SaneStatusOfFeeder(STATUS_ADF paper);
// The device's end of a page: the feeder state it reported and its flag
// (0 for a good page, 9 when the device stopped it).
SANE_Status SaneStatusOfPageEnd(STATUS_ADF paper, int flag);

// Where a SANE status ends in the log: "Error during device I/O", ...
const char *SaneStatusName(SANE_Status status);

} // namespace tamrik

#endif
