/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// What a SANE handle of this backend is, inside the SANE layer.
//
// The front end holds the address of `h`, the velkor_scanner_t record; the
// record has no room for what a handle needs besides it (its own option
// lists, the job's bookkeeping, the line being handed out), so the SANE layer
// keeps both in one SaneHandle and finds it again through the list of open
// handles. A handle that is not in the list (null, closed, foreign) is
// refused with SANE_STATUS_INVAL.
//
// Who owns what:
//   handle.cpp    the list of open handles
//   entry.cpp     init, exit, the device list, open and close
//   options.cpp   the option table and its per-handle value lists
//   scan.cpp      scan start, parameters, read, cancel, the I/O mode
//   scan_job.cpp  the job: its state, its reader and decoder, its channel
//   status.cpp    the SANE status of what the driver and the device say
//   guard.h       the boundary every entry point runs its work through
#ifndef TAMRIK_SANE_API_HANDLE_H
#define TAMRIK_SANE_API_HANDLE_H

#include <memory>
#include <string>
#include <vector>

#include "sane_api/scan_job.h"
#include "velkor_handle.h"

namespace tamrik
{

struct SaneHandle {
    velkor_scanner_t h{};

    // --- options (options.cpp): this handle's own source and
    // paper-size lists, null terminated. The sources point into the texts
    // below, copied from the process-wide list at open; the paper sizes
    // point at their translated names, which live as long as the process.
    // Then the values of the string options, which h.val[].s points at.
    SANE_String_Const source_list[3] = {};
    SANE_String_Const paperSize_list[8] = {};
    std::string source_text[2];
    std::string string_value[NUM_OPTIONS];

    // --- the job (scan.cpp, scan_job.cpp)
    // The job of this handle, its reader and its state: it lives as long as
    // the handle, so that a cancel from any thread always finds it. The job's
    // fields of `h` are a copy of its state that the entry points refresh.
    std::unique_ptr<ScanJob> job = std::make_unique<ScanJob>();
    // The numeric options, the mode and the source at the last start that
    // gave a page: its parameters hold until one of them changes after it.
    SANE_Word started_with[NUM_OPTIONS] = {};
    int started_mode = 0, started_source = 0;
    // Reads answer at once, with what is ready (sane_tamrik_set_io_mode),
    // until the next start.
    bool non_blocking = false;
};

// The open handle whose record is at `handle`, or null.
SaneHandle *FindHandle(SANE_Handle handle);
// Adds a new handle to the list of open handles, after the others; throws
// std::bad_alloc when the list cannot grow.
SaneHandle *KeepHandle(std::unique_ptr<SaneHandle> handle);
// Takes a handle out of the list and destroys it.
void ForgetHandle(SaneHandle *handle);
// The open handles, in the order they were opened.
const std::vector<std::unique_ptr<SaneHandle>> &OpenHandles();
// Destroys every open handle.
void ForgetHandles();

} // namespace tamrik

#endif
