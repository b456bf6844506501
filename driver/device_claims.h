/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Who may use a device: a job of the SANE layer claims its device, by name,
// before it opens it, and gives it back once it has closed it. Two handles
// on one printer so never talk to it at once, while jobs on different
// printers never wait for each other.
//
// The claims belong to the process that made them: a child made by fork
// starts with none, since the jobs of its parent are not there.
#ifndef TAMRIK_DRIVER_DEVICE_CLAIMS_H
#define TAMRIK_DRIVER_DEVICE_CLAIMS_H

#include <stddef.h>

#include <string>

#include "velkor_types.h"

namespace tamrik
{

// The name a device is claimed by: where its channel leads (the address and
// port of a network device; the ids and what its name says after them of a
// USB one: the serial, and the port where that is part of the name).
std::string DeviceClaimName(const VELKOR_Scanner &device);

// False when another owner holds the device (or no memory was left to note
// the claim). The owner that holds it may claim it again.
bool ClaimDevice(const char *name, const void *owner);
// Gives the device back, when `owner` holds it.
void ReleaseDevice(const char *name, const void *owner);
// The devices claimed in this process (for tests).
size_t ClaimedDevices();

} // namespace tamrik

#endif
