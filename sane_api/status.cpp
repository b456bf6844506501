/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "sane_api/status.h"

namespace
{

struct Row {
    DEVSTATUS code;
    SANE_Status open;  // the lock of a job, once its retries are over
    SANE_Status start; // the scan information of a page
};

// clang-format off
constexpr Row kRows[] = {
    // code                        open                      page start
    {STATUS_OK,                    SANE_STATUS_GOOD,         SANE_STATUS_GOOD},
    // The open sees busy and warming up only when the last retry still did.
    {STATUS_USEWITHOUTLOCK,        SANE_STATUS_DEVICE_BUSY,  SANE_STATUS_DEVICE_BUSY},
    {STATUS_WARMINGUP,             SANE_STATUS_DEVICE_BUSY,  SANE_STATUS_GOOD},
    {STATUS_POWEREDOFF,            SANE_STATUS_IO_ERROR,     SANE_STATUS_IO_ERROR},
    {STATUS_SCANSTOPPED,           SANE_STATUS_GOOD,         SANE_STATUS_CANCELLED},
    // An answer that is no status record (a damaged stream), and no answer
    // at all within the protocol's time.
    {STATUS_ERROR,                 SANE_STATUS_IO_ERROR,     SANE_STATUS_IO_ERROR},
    {STATUS_Timeout,               SANE_STATUS_IO_ERROR,     SANE_STATUS_IO_ERROR},
    {STATUS_Error_ADF_CoverOpen,   SANE_STATUS_COVER_OPEN,   SANE_STATUS_COVER_OPEN},
    {STATUS_Error_ADF_Jam,         SANE_STATUS_JAMMED,       SANE_STATUS_JAMMED},
};
// clang-format on

const Row *RowOf(DEVSTATUS code)
{
    for (const Row &row : kRows)
        if (row.code == code)
            return &row;
    return nullptr;
}

} // namespace

namespace tamrik
{

SANE_Status SaneStatusOfDriver(SCAN_Status status)
{
    return static_cast<SANE_Status>(status);
}

SANE_Status SaneStatusOfOpen(SCAN_Status opened, DEVSTATUS code, bool access_denied)
{
    if (opened == SCAN_STATUS_CANCELLED)
        return SANE_STATUS_CANCELLED;
    // A channel that could not be opened: nothing answered, or the device is
    // there but not this user's to open.
    if (opened == SCAN_STATUS_ACCESS_DENIED)
        return access_denied ? SANE_STATUS_ACCESS_DENIED : SANE_STATUS_IO_ERROR;
    const Row *row = RowOf(code);
    return row != nullptr ? row->open : SANE_STATUS_GOOD;
}

SANE_Status SaneStatusOfPageStart(DEVSTATUS code)
{
    const Row *row = RowOf(code);
    return row != nullptr ? row->start : SANE_STATUS_GOOD;
}

SANE_Status SaneStatusOfFeeder(STATUS_ADF paper)
{
    switch (paper) {
    case STATUS_ADF_PAPER_EMPTY:
        return SANE_STATUS_NO_DOCS;
    case STATUS_ADF_COVER_OPEN:
        return SANE_STATUS_COVER_OPEN;
    case STATUS_ADF_JAM:
        return SANE_STATUS_JAMMED;
    default:
        return SANE_STATUS_GOOD;
    }
}

SANE_Status SaneStatusOfPageEnd(STATUS_ADF paper, int flag)
{
    // The feeder's state counts only at a good end.
    if (flag == STATUS_SCANSTOPPED)
        return SANE_STATUS_CANCELLED;
    if (flag != 0)
        return SANE_STATUS_IO_ERROR;
    if (paper == STATUS_ADF_JAM)
        return SANE_STATUS_JAMMED;
    if (paper == STATUS_ADF_COVER_OPEN)
        return SANE_STATUS_COVER_OPEN;
    return SANE_STATUS_GOOD;
}

const char *SaneStatusName(SANE_Status status)
{
    switch (status) {
    case SANE_STATUS_GOOD:
        return "Success";
    case SANE_STATUS_UNSUPPORTED:
        return "Operation not supported";
    case SANE_STATUS_CANCELLED:
        return "Operation was cancelled";
    case SANE_STATUS_DEVICE_BUSY:
        return "Device busy";
    case SANE_STATUS_INVAL:
        return "Invalid argument";
    case SANE_STATUS_EOF:
        return "End of file reached";
    case SANE_STATUS_JAMMED:
        return "Document feeder jammed";
    case SANE_STATUS_NO_DOCS:
        return "Document feeder out of documents";
    case SANE_STATUS_COVER_OPEN:
        return "Scanner cover is open";
    case SANE_STATUS_IO_ERROR:
        return "Error during device I/O";
    case SANE_STATUS_NO_MEM:
        return "Out of memory";
    case SANE_STATUS_ACCESS_DENIED:
        return "Access to resource has been denied";
    default:
        return "Unknown SANE status code";
    }
}

} // namespace tamrik
