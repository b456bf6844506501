/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Device channels: one byte channel to the scanner, routed to the USB or the
 * TCP transport by the kind of the device opened last, and a control channel
 * routed the same way (USB control transfers, or TCP port 9100). Either open
 * picks the operations of the record's kind; the other calls use them until
 * the next open.
 *
 * A channel holds everything of one conversation with one device at this
 * level: the operations chosen at open, the device record, the socket and
 * the libusb handles. A job owns a channel of its own; the exported
 * functions work on the process's default channel. */
#ifndef TAMRIK_TRANSPORT_CHANNEL_H
#define TAMRIK_TRANSPORT_CHANNEL_H

#include <stdbool.h>
#include <stddef.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Time-outs are whole seconds. Reads and writes return 0 for failure. */
bool Device_Open(VELKOR_Device device);
size_t Device_Read(unsigned char *buffer, size_t size, unsigned int timeoutSeconds);
size_t Device_Write(const unsigned char *data, size_t size, unsigned int timeoutSeconds);
void Device_Close(void);

bool Device_ControlOpen(VELKOR_Device device);
size_t Device_ControlRead(unsigned char *buffer, size_t size, int timeoutSeconds);
size_t Device_ControlWrite(const unsigned char *data, size_t size, int timeoutSeconds);
void Device_ControlClose(void);

/* Channel kind of the record last given to an open, 0 before any open. */
IOTYPE CurrentDeviceType(void);

#ifdef __cplusplus
}

#include <sys/types.h>

#include <atomic>

#include "transport/net_channels.h"
#include "transport/usb_channel.h"

namespace tamrik
{

struct ChannelOps;

class Channel
{
  public:
    Channel();
    // A channel whose USB record is kept elsewhere (the default channel's
    // is current_scanner).
    explicit Channel(VELKOR_Scanner *usb_record);
    // Closes what is open. In a process other than the one that made the
    // channel (a child after fork) the libusb handles are only forgotten.
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    bool Open(const VELKOR_Device &device);
    size_t Read(unsigned char *buffer, size_t size, unsigned int timeoutSeconds);
    size_t Write(const unsigned char *data, size_t size, unsigned int timeoutSeconds);
    void Close();

    bool ControlOpen(const VELKOR_Device &device);
    size_t ControlRead(unsigned char *buffer, size_t size, int timeoutSeconds);
    size_t ControlWrite(const unsigned char *data, size_t size, int timeoutSeconds);
    void ControlClose();

    // The record last given to an open (zero, of no kind, before any).
    const VELKOR_Device &device() const
    {
        return device_;
    }
    // The last open found the device, but this user may not open it (a USB
    // device whose node is not the user's to open).
    bool OpenDenied() const
    {
        return device_.type_io == IOTYPE_USB && usb.denied;
    }
    // The cancel flag of the job that owns the channel, watched by the
    // waits of both transports; null for none.
    void WatchCancel(const std::atomic<bool> *flag);
    const std::atomic<bool> *cancel_flag() const
    {
        return net.cancel;
    }

    NetLink net;
    UsbLink usb;

  private:
    const ChannelOps *ops_;
    VELKOR_Device device_{};
    pid_t pid_;
};

} // namespace tamrik
#endif

#endif
