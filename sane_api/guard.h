/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The one boundary between the SANE entry points and the C++ inside: every
// sane_tamrik_* function runs its work through one of the guards below, so
// that no exception leaves the library, and what was caught is logged.
#ifndef TAMRIK_SANE_API_GUARD_H
#define TAMRIK_SANE_API_GUARD_H

#include <exception>
#include <new>

#include <sane/sane.h>

#include "common/debugtool.h"

namespace tamrik
{

// In a handler: logs the exception being handled, and says whether it was
// a lack of memory.
inline bool LogCaught(const char *entry) noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        DBG_ERR("%s: out of memory\n", entry);
        return true;
    } catch (const std::exception &e) {
        DBG_ERR("%s: %s\n", entry, e.what());
    } catch (...) {
        DBG_ERR("%s: an unknown exception\n", entry);
    }
    return false;
}

// `work` gives the entry point's result; an exception ends it with
// `no_memory` or `failed`.
template <typename Result, typename Work>
Result Guarded(const char *entry, Result failed, Result no_memory, Work &&work) noexcept
{
    try {
        return work();
    } catch (...) {
        return LogCaught(entry) ? no_memory : failed;
    }
}

// A status: NO_MEM for a lack of memory, else an I/O error.
template <typename Work> SANE_Status GuardedStatus(const char *entry, Work &&work) noexcept
{
    return Guarded(entry, SANE_STATUS_IO_ERROR, SANE_STATUS_NO_MEM, work);
}

// No result.
template <typename Work> void GuardedVoid(const char *entry, Work &&work) noexcept
{
    try {
        work();
    } catch (...) {
        LogCaught(entry);
    }
}

} // namespace tamrik

#endif
