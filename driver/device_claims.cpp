/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "driver/device_claims.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "transport/usb_identity.h"

namespace
{

struct Claims {
    explicit Claims(pid_t made_in) : pid(made_in) {}
    const pid_t pid;
    std::mutex mutex;
    std::map<std::string, const void *> held; // guarded by mutex
};

// The claims of this process. A child after fork finds its parent's record,
// whose lock another thread may have held at the fork: it makes its own and
// leaves the parent's untouched (and reachable, so that a leak checker does
// not count it).
std::atomic<Claims *> gClaims{nullptr};
std::atomic<Claims *> gParentClaims{nullptr};

Claims *ThisProcess()
{
    const pid_t me = getpid();
    Claims *c = gClaims.load(std::memory_order_acquire);
    if (c != nullptr && c->pid == me)
        return c;
    Claims *made = new (std::nothrow) Claims(me);
    if (made == nullptr)
        return nullptr;
    if (!gClaims.compare_exchange_strong(c, made, std::memory_order_acq_rel)) {
        delete made;
        return c != nullptr && c->pid == me ? c : nullptr;
    }
    if (c != nullptr)
        gParentClaims.store(c);
    return made;
}

} // namespace

namespace tamrik
{

std::string DeviceClaimName(const VELKOR_Scanner &device)
{
    char name[sizeof device.deviceURI + 16];
    // Two USB devices may share ids and a serial; their names, which then
    // carry the port after the serial, do not.
    const size_t rest = usb::kSerialAt;
    if (device.type_io == IOTYPE_USB &&
        strncmp(device.deviceURI, usb::kNameScheme, sizeof usb::kNameScheme - 1) == 0 &&
        strnlen(device.deviceURI, sizeof device.deviceURI) >= rest)
        snprintf(name, sizeof name, "usb:%04x:%04x:%.*s", unsigned(device.vendor_id) & 0xFFFFu,
                 unsigned(device.product_id) & 0xFFFFu, int(sizeof device.deviceURI - rest),
                 device.deviceURI + rest);
    else if (device.type_io == IOTYPE_NET)
        snprintf(name, sizeof name, "net:%.*s:%d", int(sizeof device.ipaddress), device.ipaddress,
                 device.port);
    else if (device.type_io == IOTYPE_USB)
        snprintf(name, sizeof name, "usb:%04x:%04x:%.*s", unsigned(device.vendor_id) & 0xFFFFu,
                 unsigned(device.product_id) & 0xFFFFu, int(sizeof device.serial), device.serial);
    else
        snprintf(name, sizeof name, "uri:%.*s", int(sizeof device.deviceURI), device.deviceURI);
    return name;
}

bool ClaimDevice(const char *name, const void *owner)
{
    Claims *c = ThisProcess();
    if (c == nullptr || name == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(c->mutex);
    try {
        const auto placed = c->held.emplace(name, owner);
        return placed.second || placed.first->second == owner;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void ReleaseDevice(const char *name, const void *owner)
{
    Claims *c = ThisProcess();
    if (c == nullptr || name == nullptr)
        return;
    std::lock_guard<std::mutex> lock(c->mutex);
    const auto found = c->held.find(name);
    if (found != c->held.end() && found->second == owner)
        c->held.erase(found);
}

size_t ClaimedDevices()
{
    Claims *c = ThisProcess();
    if (c == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(c->mutex);
    return c->held.size();
}

} // namespace tamrik
