/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The SANE entry points that start and end the backend, list the devices and
 * open and close handles. The option entry points are in sane_api/options.h,
 * those of a scan in sane_api/scan.h. */
#ifndef TAMRIK_SANE_API_ENTRY_H
#define TAMRIK_SANE_API_ENTRY_H

#include <stdbool.h>

#include <sane/sane.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SANE 1.0 entry points under the backend name. */
SANE_Status sane_tamrik_init(SANE_Int *version_code, SANE_Auth_Callback authorize);
void sane_tamrik_exit(void);
SANE_Status sane_tamrik_get_devices(const SANE_Device ***device_list, SANE_Bool local_only);
SANE_Status sane_tamrik_open(SANE_String_Const devicename, SANE_Handle *handle);
void sane_tamrik_close(SANE_Handle handle);

/* A fixed USB device record; the argument is not looked at. */
VELKOR_Scanner PaserFromURI(const char *deviceName);

/* Version 1.3.1, as SANE_VERSION_CODE builds it. */
#define TAMRIK_VERSION_CODE SANE_VERSION_CODE(1, 3, 1)
/* The debug log is on when this file exists at initialisation. */
#define TAMRIK_DEBUG_TRIGGER "/tmp/velkor_sane"

#ifdef __cplusplus
}

namespace tamrik
{
// Opens a handle on `device` (copied into it) with its options set up, and
// stores its record's address in *handle: what sane_tamrik_open does once it
// has found the device's record.
SANE_Status OpenHandle(const VELKOR_Scanner &device, SANE_Handle *handle);
} // namespace tamrik
#endif

#endif
