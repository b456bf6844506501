/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The device registry: the devices that USB discovery, network discovery
 * and tamrik.conf's device lines find, which the SANE layer lists and opens
 * devices from, and the start and end of the driver layer. */
#ifndef TAMRIK_DRIVER_REGISTRY_H
#define TAMRIK_DRIVER_REGISTRY_H

#include <stdbool.h>
#include <stddef.h>

#include <sane/sane.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the driver layer: reads tamrik.conf (see common/config.h), hands
 * its SNMP community to the codec (rdcomm when it sets none) and keeps its
 * device lines for the listings. A bad line is reported in the debug log and
 * skipped; the result is always GOOD. The argument is accepted and ignored. */
SCAN_Status Drv_init(void *cnnl_callback);
/* Releases the device registry. */
void Drv_exit(void);
/* Logs the name and answers GOOD; kept for programs that call it. */
SANE_Status attach(SANE_String_Const devname);

/* Runs USB discovery, then network discovery, then asks the devices of
 * tamrik.conf's device lines that the broadcast did not find (each by
 * unicast, side by side: at most 2 s for all), and makes their records the
 * registry in that order: count records followed by one all-zero record,
 * stored in *device_list. Returns the count. The list handed out by the previous call
 * stays readable until the next call; Drv_exit releases every list. When
 * memory for the new list is short the registry stays as it was, and the
 * result is 0 with *device_list pointing at a lone zero record. */
int Drv_get_devices(const VELKOR_Scanner **device_list);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* The first registry record whose deviceURI equals devicename in its first
 * 64 characters, or null. A USB name (usb://) is compared whole, its
 * hexadecimal ids without regard to case and its serial as it stands
 * (tamrik::FindUsbName). */
VELKOR_Scanner *getScannerFromName(const char *devicename);

namespace tamrik
{

/* The registry record of the device a front end opens: the one a listing
 * put there, or else the device the name names, looked for by that name
 * alone: a "socket://ADDR" name asks that one address (no broadcast), a
 * "usb://" name runs USB discovery alone; the devices that answer join the
 * registry after the records it holds. GOOD with *record; INVAL for a name
 * that is not one of a device this backend drives (neither
 * usb://VVVV:PPPP:SERIAL with a catalogued USB id nor socket:// with the
 * dotted address of one IPv4 host, or an address whose agent answers for
 * another device); IO_ERROR for a device that does not answer, or a USB
 * one that is not attached; NO_MEM. The trace says which, and what to try. */
SCAN_Status LookUpDevice(const char *devicename, const VELKOR_Scanner **record);

// The devices of tamrik.conf's device lines (dotted IPv4 addresses), asked
// by Drv_get_devices after both discoveries. Drv_init sets them from the
// file; tests set them here.
void SetConfiguredDevices(std::vector<std::string> addresses);
const std::vector<std::string> &ConfiguredDevices();
// Whether the listings of the SANE entry points remember the printers they
// find (tamrik.conf's cache line; on by default). Drv_init sets it from the
// file; tests set it here.
void SetListingCache(bool on);
bool ListingCacheOn();

// The trace lines written as the records of a listing take their places:
// "[N]USB productName:URI" and the same for Net and Configured.
void AnnounceUsb(int position, const VELKOR_Scanner &record);
void AnnounceNet(int position, const VELKOR_Scanner &record);
void AnnounceConfigured(int position, const VELKOR_Scanner &record);

// One run of records for the registry, and the trace line written before
// each record is copied (null: none).
struct RegistryRun {
    const VELKOR_Scanner *records;
    int count;
    void (*announce)(int position, const VELKOR_Scanner &record);
};
// Makes a new registry array of the runs' records, one run after another,
// followed by one all-zero record, and makes it the registry. The array that
// was current stays readable until the next install; the one before it is
// released. When the new array cannot be had nothing changes and the result
// is false.
bool InstallRegistry(const RegistryRun *runs, size_t run_count);
// The registry array (count records, then the zero record); null before the
// first install.
const VELKOR_Scanner *CurrentRegistry(int *count);
// Releases every registry array: the registry is empty again.
void ReleaseRegistry();
// Where registry arrays come from and go to (calloc and free); tests put
// counting or failing ones in. Releases the registry first; nullptr
// restores the default.
void SetRegistryAllocator(void *(*allocate)(size_t count, size_t size), void (*release)(void *));

} // namespace tamrik
#endif

#endif
