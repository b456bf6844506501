/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "sane_api/handle.h"

#include <algorithm>

#include "common/never_destroyed.h"

namespace
{

// The handles the front end holds, in the order they were opened. Never
// destroyed: a host may call sane_tamrik_exit from its own exit handler.
NeverDestroyed<std::vector<std::unique_ptr<tamrik::SaneHandle>>> gOpenHandles;

} // namespace

namespace tamrik
{

SaneHandle *FindHandle(SANE_Handle handle)
{
    if (handle == nullptr)
        return nullptr;
    for (auto &open : *gOpenHandles) {
        if (&open->h == handle)
            return open.get();
    }
    return nullptr;
}

SaneHandle *KeepHandle(std::unique_ptr<SaneHandle> handle)
{
    gOpenHandles->push_back(std::move(handle));
    return gOpenHandles->back().get();
}

void ForgetHandle(SaneHandle *handle)
{
    auto at = std::find_if(gOpenHandles->begin(), gOpenHandles->end(),
                           [handle](const auto &h) { return h.get() == handle; });
    if (at != gOpenHandles->end())
        gOpenHandles->erase(at);
}

const std::vector<std::unique_ptr<SaneHandle>> &OpenHandles()
{
    return *gOpenHandles;
}

void ForgetHandles()
{
    gOpenHandles->clear();
}

} // namespace tamrik
