/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* USB discovery: the catalogue's devices attached, and the hot-plug watcher,
 * over libusb-1.0. */
#ifndef TAMRIK_TRANSPORT_USB_DISCOVERY_H
#define TAMRIK_TRANSPORT_USB_DISCOVERY_H

#include <libusb.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lists every scanner interface (class 6 or 255) of the catalogued devices
 * attached, one record per matching alternate setting. Stores a heap array
 * (released by the caller with free) or null in *scannerList and returns the
 * count. When libusb cannot be initialised it returns 0 and leaves
 * *scannerList as it was. A device is named usb://VVVV:PPPP:SERIAL, with
 * the port it is plugged into after an '@' where the serial does not tell
 * it from the others (transport/usb_identity.h). A device this user may not
 * open is listed too, with the strings that sysfs shows. */
int USB_FindScanner(VELKOR_Scanner **scannerList);
/* The same for the printer interfaces (class 7) of every device of the three
 * vendor ids; the catalogue is not consulted and the ADF flags stay false. */
int USB_FindPrinter(VELKOR_Device **scannerList);

/* Logs the arrival and departure of devices of the three vendor ids. Handles
 * libusb events on the calling thread for ever; returns 1 on failure only. */
int HotplugRegist(void);
/* The watcher's callback (internal; not exported). Always 0, which keeps the
 * registration alive. */
int LIBUSB_CALL hotplug_callback(libusb_context *ctx, libusb_device *dev,
                                 libusb_hotplug_event event, void *user_data);

#ifdef __cplusplus
}

namespace tamrik
{

// Whether the text is a USB device name, usb://...
bool IsUsbName(const char *name);
// The position of the first of `count` records that a USB device name
// names, or -1. The hexadecimal ids match in either case; the rest (serial
// and port) as it stands: a serial is the device's own text, and two
// devices may have serials that differ in case alone.
int FindUsbName(const VELKOR_Scanner *records, int count, const char *name);

} // namespace tamrik
#endif

#endif
