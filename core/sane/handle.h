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
//   handle.cpp   the list of open handles
//   entry.cpp    init, exit, the device list, open and close
//   options.cpp  the option table and its per-handle value lists
//   scan.cpp     scan start, parameters, read, cancel, the job state
#ifndef TAMRIK_SANE_HANDLE_H
#define TAMRIK_SANE_HANDLE_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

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

    // --- job state (scan.cpp)
    // The device channel was opened by a start of this handle and not closed
    // since. The channel is process-wide: only the handle that opened it
    // closes it.
    bool device_open = false;
    // A job call (start, read, feeding out the feeder, ending the job, or a
    // cancel) runs on this handle. A cancel that finds it set, from a signal
    // handler or from another thread, only raises h.job_canceled and
    // cancel_deferred; the running call then ends the job itself before it
    // returns. Both are lock-free, so that a signal handler may set them.
    std::atomic<bool> call_running{false};
    std::atomic<bool> cancel_deferred{false};
    // The line being handed out, and how much of it went out already.
    std::vector<unsigned char> line;
    size_t line_sent = 0;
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
