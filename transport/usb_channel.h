/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The USB channels: the bulk data channel and the vendor control channel,
 * over libusb-1.0. Each channel has its own libusb context, so the data and
 * the control channel can be open at once. Every time-out is given in whole
 * seconds; transfers report all or nothing. The exported functions work on
 * the process's default channel (transport/default_channel.cpp); a job has
 * a channel of its own. */
#ifndef TAMRIK_TRANSPORT_USB_CHANNEL_H
#define TAMRIK_TRANSPORT_USB_CHANNEL_H

#include <stdbool.h>
#include <stddef.h>

#include <libusb.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- data channel: bulk transfers on the record's endpoints -------------- */

/* The record the data channel was last opened with; later transfers and the
 * close use its endpoints and interface. */
extern VELKOR_Scanner current_scanner;

/* Opens the device with the record's ids and serial number (and the port,
 * when the record's name carries one) and claims its interface. */
bool USB_Open(VELKOR_Scanner scanner);
/* Bulk IN transfers until size bytes have arrived: size, or 0 when the
 * time-out passed first, a transfer failed or one ended short (a
 * zero-length packet). */
size_t USB_Read(void *buffer, unsigned long size, unsigned int timeout_second);
/* The same out: size when all of it went out, else 0. */
size_t USB_Write(void *data, unsigned long size, unsigned int timeout_second);
void USB_Close(void);

/* --- control channel: vendor requests on endpoint 0 ---------------------- */

/* Opens the catalogued device whose manufacturer, product and serial strings
 * equal the record's brandName, modelName and serial (at the port its name
 * carries, when it carries one). Claims nothing. */
bool USB_DeviceOpen(VELKOR_Scanner scanner);
void USB_DeviceClose(void);
/* Vendor control write and read: the byte count, a negative libusb error
 * code, or 0 when the control channel is closed. A stalled write counts as
 * complete and gives bufSize. */
int USB_ControlWrite(char *buffer, int bufSize, unsigned int timeout_second);
int USB_ControlRead(char *buffer, int bufSize, unsigned int timeout_second);

/* Opens a control channel of its own by the three strings, reads the IEEE
 * 1284 device ID of the printer class into buffer as zero-terminated text
 * and closes the channel again. bufSize must be at least 2. */
bool getUSB1284DeviceId(const char *vendor, const char *modelname, const char *serial, char *buffer,
                        size_t bufSize);
/* The same for the device a record of USB discovery names (its three strings
 * and, where its name carries one, its port): the length of the text, which
 * may hold zero bytes of its own, or -1 when there was no answer. */
int USB_GetDeviceId(VELKOR_Scanner scanner, char *buffer, size_t bufSize);

/* True when the device the record names is attached but this user may not
 * open it (its node is not the user's: see the backend's udev rules). */
bool USB_AccessDenied(VELKOR_Scanner scanner);

#ifdef __cplusplus
}

#include <atomic>

namespace tamrik
{

// The USB side of one channel.
struct UsbLink {
    UsbLink(); // with a record of its own
    // With the record kept elsewhere (the default channel's is current_scanner).
    explicit UsbLink(VELKOR_Scanner *shared_record);
    ~UsbLink(); // releases what is open
    UsbLink(const UsbLink &) = delete;
    UsbLink &operator=(const UsbLink &) = delete;
    // Forgets what is open without releasing it: in a process that is not
    // the one that opened it (a child after fork), libusb's state is not
    // there to be released.
    void Abandon();

    // The data channel: bulk transfers on the endpoints of *record, the
    // record it was last opened with.
    libusb_context *data_context = nullptr;
    libusb_device_handle *data_handle = nullptr;
    VELKOR_Scanner *record;
    VELKOR_Scanner own_record{};
    // The control channel: requests on endpoint 0.
    libusb_context *control_context = nullptr;
    libusb_device_handle *control_handle = nullptr;
    // The cancel flag of the job that owns the channel, or none: a transfer
    // that has moved no byte yet gives up once it is up.
    const std::atomic<bool> *cancel = nullptr;
    // The last open of the data channel found the device, but this user may
    // not open it.
    bool denied = false;
};

// The functions above, on the link.
bool UsbOpen(UsbLink &link, const VELKOR_Scanner &scanner);
size_t UsbRead(UsbLink &link, void *buffer, unsigned long size, unsigned int timeout_second);
size_t UsbWrite(UsbLink &link, const void *data, unsigned long size, unsigned int timeout_second);
void UsbClose(UsbLink &link);
bool UsbControlOpen(UsbLink &link, const VELKOR_Scanner &scanner);
void UsbControlClose(UsbLink &link);
int UsbControlWrite(UsbLink &link, char *buffer, int bufSize, unsigned int timeout_second);
int UsbControlRead(UsbLink &link, char *buffer, int bufSize, unsigned int timeout_second);

// Turns the IEEE 1284 device-ID reply in buffer (bufSize bytes, at least 2)
// into its text in place: the two-byte length prefix is decoded, the text
// moved to the start and ended with a zero. transferred is the count the
// control transfer reported. Returns the length of the text.
size_t DecodeDeviceIdReply(char *buffer, size_t bufSize, size_t transferred);

// getUSB1284DeviceId for the device a record names (its three strings, and
// the port its name carries); *length is the length of the text, which may
// hold zero bytes of its own.
bool ReadUsbDeviceId(const VELKOR_Scanner &record, char *buffer, size_t bufSize, size_t *length);

} // namespace tamrik
#endif

#endif
