/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "transport/channel.h"

#include <string.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "common/debugtool.h"
#include "common/timings.h"

namespace tamrik
{

// The operations of one kind of channel: the byte channel to the scanner and
// the control channel.
struct ChannelOps {
    bool (*open)(Channel &ch, const VELKOR_Device &device);
    size_t (*read)(Channel &ch, unsigned char *buffer, size_t size, unsigned int timeoutSeconds);
    size_t (*write)(Channel &ch, const unsigned char *data, size_t size,
                    unsigned int timeoutSeconds);
    void (*close)(Channel &ch);
    bool (*control_open)(Channel &ch, const VELKOR_Device &device);
    size_t (*control_read)(Channel &ch, unsigned char *buffer, size_t size, int timeoutSeconds);
    size_t (*control_write)(Channel &ch, const unsigned char *data, size_t size,
                            int timeoutSeconds);
    void (*control_close)(Channel &ch);
};

} // namespace tamrik

namespace
{

using tamrik::Channel;
using tamrik::ChannelOps;

// Port of a network device's control channel.
constexpr int kControlPort = 9100;

// --- USB ---------------------------------------------------------------------

bool usb_open(Channel &ch, const VELKOR_Device &device)
{
    return tamrik::UsbOpen(ch.usb, device);
}

size_t usb_read(Channel &ch, unsigned char *buffer, size_t size, unsigned int timeoutSeconds)
{
    return tamrik::UsbRead(ch.usb, buffer, size, timeoutSeconds);
}

size_t usb_write(Channel &ch, const unsigned char *data, size_t size, unsigned int timeoutSeconds)
{
    return tamrik::UsbWrite(ch.usb, data, size, timeoutSeconds);
}

void usb_close(Channel &ch)
{
    tamrik::UsbClose(ch.usb);
}

bool usb_control_open(Channel &ch, const VELKOR_Device &device)
{
    return tamrik::UsbControlOpen(ch.usb, device);
}

// The USB control functions answer a signed count; a negative transfer error
// keeps its sign in the widened result.
size_t usb_control_read(Channel &ch, unsigned char *buffer, size_t size, int timeoutSeconds)
{
    return static_cast<size_t>(static_cast<long>(
        tamrik::UsbControlRead(ch.usb, reinterpret_cast<char *>(buffer), static_cast<int>(size),
                               static_cast<unsigned int>(timeoutSeconds))));
}

size_t usb_control_write(Channel &ch, const unsigned char *data, size_t size, int timeoutSeconds)
{
    // The USB control write clears the first byte of its buffer on an error;
    // the caller's data is const, so it works on a copy.
    std::vector<char> copy;
    try {
        copy.assign(data, data + size);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return static_cast<size_t>(static_cast<long>(tamrik::UsbControlWrite(
        ch.usb, copy.data(), static_cast<int>(size), static_cast<unsigned int>(timeoutSeconds))));
}

void usb_control_close(Channel &ch)
{
    tamrik::UsbControlClose(ch.usb);
}

constexpr ChannelOps kUsbOps = {
    usb_open,         usb_read,         usb_write,         usb_close,
    usb_control_open, usb_control_read, usb_control_write, usb_control_close,
};

// --- network -----------------------------------------------------------------

bool net_open(Channel &ch, const VELKOR_Device &device)
{
    return tamrik::TcpConnect(ch.net, device.ipaddress, device.port, tamrik::Timing().connect_s);
}

size_t net_read(Channel &ch, unsigned char *buffer, size_t size, unsigned int timeoutSeconds)
{
    return tamrik::TcpRead(ch.net, buffer, size, static_cast<int>(timeoutSeconds));
}

size_t net_write(Channel &ch, const unsigned char *data, size_t size, unsigned int timeoutSeconds)
{
    return tamrik::TcpWrite(ch.net, data, size, static_cast<int>(timeoutSeconds));
}

void net_close(Channel &ch)
{
    tamrik::TcpClose(ch.net);
}

bool net_control_open(Channel &ch, const VELKOR_Device &device)
{
    return tamrik::TcpConnect(ch.net, device.ipaddress, kControlPort, tamrik::Timing().connect_s);
}

size_t net_control_read(Channel &ch, unsigned char *buffer, size_t size, int timeoutSeconds)
{
    return tamrik::TcpRead(ch.net, buffer, size, timeoutSeconds);
}

size_t net_control_write(Channel &ch, const unsigned char *data, size_t size, int timeoutSeconds)
{
    return tamrik::TcpWrite(ch.net, data, size, timeoutSeconds);
}

// clang-format off
constexpr ChannelOps kNetOps = {
    net_open,         net_read,         net_write,         net_close,
    net_control_open, net_control_read, net_control_write, net_close,
};
// clang-format on

// --- a record of no known kind -------------------------------------------------

bool none_open(Channel &, const VELKOR_Device &)
{
    return false;
}

size_t none_read(Channel &, unsigned char *, size_t, unsigned int)
{
    return 0;
}

size_t none_write(Channel &, const unsigned char *, size_t, unsigned int)
{
    return 0;
}

void none_close(Channel &) {}

size_t none_control_read(Channel &, unsigned char *, size_t, int)
{
    return 0;
}

size_t none_control_write(Channel &, const unsigned char *, size_t, int)
{
    return 0;
}

constexpr ChannelOps kNoOps = {
    none_open, none_read,         none_write,         none_close,
    none_open, none_control_read, none_control_write, none_close,
};

// The operations of a record's kind, taken as a plain number: a record from
// outside may carry any value.
const ChannelOps *OpsFor(const VELKOR_Device &device)
{
    int k = 0;
    static_assert(sizeof k == sizeof device.type_io, "IOTYPE is int-sized");
    memcpy(&k, &device.type_io, sizeof k);
    switch (k) {
    case IOTYPE_USB:
        return &kUsbOps;
    case IOTYPE_NET:
        return &kNetOps;
    default:
        return &kNoOps;
    }
}

} // namespace

namespace tamrik
{

Channel::Channel() : ops_(&kNoOps), pid_(getpid()) {}

Channel::Channel(VELKOR_Scanner *usb_record) : usb(usb_record), ops_(&kNoOps), pid_(getpid()) {}

Channel::~Channel()
{
    if (getpid() != pid_)
        usb.Abandon();
}

bool Channel::Open(const VELKOR_Device &device)
{
    DBG_INFO("Run into Device_Open\n");
    device_ = device;
    ops_ = OpsFor(device_);
    return ops_->open(*this, device_);
}

size_t Channel::Read(unsigned char *buffer, size_t size, unsigned int timeoutSeconds)
{
    return ops_->read(*this, buffer, size, timeoutSeconds);
}

size_t Channel::Write(const unsigned char *data, size_t size, unsigned int timeoutSeconds)
{
    return ops_->write(*this, data, size, timeoutSeconds);
}

void Channel::Close()
{
    DBG_INFO("Run into Device_Close\n");
    ops_->close(*this);
}

bool Channel::ControlOpen(const VELKOR_Device &device)
{
    DBG_INFO("Run into Device_ControlOpen\n");
    device_ = device;
    ops_ = OpsFor(device_);
    return ops_->control_open(*this, device_);
}

size_t Channel::ControlRead(unsigned char *buffer, size_t size, int timeoutSeconds)
{
    return ops_->control_read(*this, buffer, size, timeoutSeconds);
}

size_t Channel::ControlWrite(const unsigned char *data, size_t size, int timeoutSeconds)
{
    return ops_->control_write(*this, data, size, timeoutSeconds);
}

void Channel::ControlClose()
{
    DBG_INFO("Run into Device_ControlClose\n");
    ops_->control_close(*this);
}

void Channel::WatchCancel(const std::atomic<bool> *flag)
{
    net.cancel = flag;
    usb.cancel = flag;
}

} // namespace tamrik
