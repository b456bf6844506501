/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Who a USB device is, in one place for discovery, the hot-plug watcher and
// the channels' opens: its ids, its identity strings, the port it is plugged
// into, the name a listing gives it, and whether a device record means it.
//
// A device is named usb://VVVV:PPPP:SERIAL. Where the serial does not tell
// it from the others (it has none, or another device attached has the same
// ids and serial, also one whose serial only differs after the characters a
// record keeps), the port follows: usb://VVVV:PPPP:SERIAL@PORT, PORT being
// the bus and the ports on the way to the device as the kernel names its
// folder ("1-4.2"). A port holds one device at a time, and port paths have
// no '@', so those names are unique.
#ifndef TAMRIK_TRANSPORT_USB_IDENTITY_H
#define TAMRIK_TRANSPORT_USB_IDENTITY_H

#include <stdint.h>

#include <string>
#include <vector>

#include <libusb.h>

#include "transport/usb_support.h"
#include "velkor_types.h"

namespace usb
{

// A name's scheme, and where its serial starts: after "usb://VVVV:PPPP:".
constexpr char kNameScheme[] = "usb://";
constexpr size_t kSerialAt = 16;

struct Identity {
    uint16_t vendor = 0;
    uint16_t product = 0;
    char serial[kStringSize] = {};
    char manufacturer[kStringSize] = {};
    char product_name[kStringSize] = {};
    std::string port;
    // libusb_open's error, 0 when the device opened. A device this user may
    // not open (LIBUSB_ERROR_ACCESS) has its strings from sysfs, which
    // everyone may read; after any other error they stay empty.
    int open_error = 0;
};

// The bus and the ports on the way to the device: "1-4.2".
std::string port_path(libusb_device *dev);

// Opens the device and reads its identity; the open handle goes to *handle
// (null after a failed open). Takes no exception: a port that cannot be
// written down stays empty.
void read_identity(libusb_device *dev, const libusb_device_descriptor &desc, Identity *id,
                   HandleOwner *handle) noexcept;

// The same from sysfs alone, without opening the device (for the hot-plug
// watcher, which must not do I/O on the device it is told about).
void read_identity_from_sysfs(libusb_device *dev, const libusb_device_descriptor &desc,
                              Identity *id) noexcept;

// The name of each device, in their order, unique among them.
std::vector<std::string> device_names(const std::vector<const Identity *> &devices);

// The port a record's name ties it to: what follows the '@' after the
// record's serial in its URI, empty when the name carries none.
std::string named_port(const VELKOR_Scanner &record);

// Whether the record means the device: the data channel's ids, or the
// control channel's manufacturer and product strings, then the serial and,
// when the record's name carries one, the port.
bool has_ids_of(const VELKOR_Scanner &record, const Identity &id);
bool has_strings_of(const VELKOR_Scanner &record, const Identity &id);

// Logs what a user who may not open a device needs to know.
void log_access_denied(const Identity &id);

} // namespace usb

#endif
