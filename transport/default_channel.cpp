/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "transport/default_channel.h"

#include "common/never_destroyed.h"
#include "transport/net_channels.h"
#include "transport/usb_channel.h"

namespace tamrik
{

// Gives C callers one implicit channel, built on the first call that needs it, and forwards the
// exported functions to it. The Device_* functions go through Channel, whose last open chose the
// USB or network operations. The TCP_*, UDP_* and USB_* functions skip that choice and work
// directly on the channel's network or USB link. Both routes share the same links, so a call by
// one route acts on what the other has opened.
Channel &DefaultChannel()
{
    // Its USB record is the exported current_scanner, which host programs
    // may read. Never destroyed: a host may call in from its exit handlers.
    static NeverDestroyed<Channel> channel(&current_scanner);
    return *channel;
}

} // namespace tamrik

namespace
{

tamrik::NetLink &Net()
{
    return tamrik::DefaultChannel().net;
}

tamrik::UsbLink &Usb()
{
    return tamrik::DefaultChannel().usb;
}

} // namespace

int NetSocketSlot()
{
    return Net().socket;
}

extern "C" {

// --- device channels -----------------------------------------------------------

bool Device_Open(VELKOR_Device device)
{
    return tamrik::DefaultChannel().Open(device);
}

size_t Device_Read(unsigned char *buffer, size_t size, unsigned int timeoutSeconds)
{
    return tamrik::DefaultChannel().Read(buffer, size, timeoutSeconds);
}

size_t Device_Write(const unsigned char *data, size_t size, unsigned int timeoutSeconds)
{
    return tamrik::DefaultChannel().Write(data, size, timeoutSeconds);
}

// Leaves the record and the chosen operations in place, so CurrentDeviceType still answers the old
// kind afterwards.
void Device_Close(void)
{
    tamrik::DefaultChannel().Close();
}

// Replaces the same record and operations that Device_Open set. After Device_Open on a USB record
// and this on a network one, Device_Read and Device_Close go to the socket, no longer to USB.
bool Device_ControlOpen(VELKOR_Device device)
{
    return tamrik::DefaultChannel().ControlOpen(device);
}

size_t Device_ControlRead(unsigned char *buffer, size_t size, int timeoutSeconds)
{
    return tamrik::DefaultChannel().ControlRead(buffer, size, timeoutSeconds);
}

size_t Device_ControlWrite(const unsigned char *data, size_t size, int timeoutSeconds)
{
    return tamrik::DefaultChannel().ControlWrite(data, size, timeoutSeconds);
}

// For a network record this runs the same close as Device_Close, since both channels use the one
// network link.
void Device_ControlClose(void)
{
    tamrik::DefaultChannel().ControlClose();
}

// The record is stored before the open is tried, so a failed open changes this answer too, while
// TCP_Connect and USB_Open leave it alone.
IOTYPE CurrentDeviceType(void)
{
    return tamrik::DefaultChannel().device().type_io;
}

// --- the network channels --------------------------------------------------------

bool TCP_Connect(const char *address, int port, int timeoutSeconds)
{
    // Does not touch the channel's operations: Device_Read reaches this connection only if the
    // last Device open was given a network record.
    return tamrik::TcpConnect(Net(), address, port, timeoutSeconds);
}

size_t TCP_Read(unsigned char *buffer, size_t size, int timeoutSeconds)
{
    return tamrik::TcpRead(Net(), buffer, size, timeoutSeconds);
}

size_t TCP_Write(const unsigned char *data, size_t size, int timeoutSeconds)
{
    return tamrik::TcpWrite(Net(), data, size, timeoutSeconds);
}

void TCP_Close(void)
{
    tamrik::TcpClose(Net());
}

bool UDP_Setup(const char *address, int port)
{
    return tamrik::UdpSetup(Net(), address, port);
}

size_t UDP_Read(unsigned char *buffer, size_t size, int timeoutSeconds)
{
    return tamrik::UdpRead(Net(), buffer, size, timeoutSeconds);
}

size_t UDP_Write(const unsigned char *data, size_t size, int timeoutSeconds)
{
    return tamrik::UdpWrite(Net(), data, size, timeoutSeconds);
}

void UDP_Close(void)
{
    tamrik::UdpClose(Net());
}

// --- the USB channels ------------------------------------------------------------

bool USB_Open(VELKOR_Scanner scanner)
{
    return tamrik::UsbOpen(Usb(), scanner);
}

size_t USB_Read(void *buffer, unsigned long size, unsigned int timeout_second)
{
    return tamrik::UsbRead(Usb(), buffer, size, timeout_second);
}

size_t USB_Write(void *data, unsigned long size, unsigned int timeout_second)
{
    return tamrik::UsbWrite(Usb(), data, size, timeout_second);
}

void USB_Close(void)
{
    tamrik::UsbClose(Usb());
}

bool USB_DeviceOpen(VELKOR_Scanner scanner)
{
    return tamrik::UsbControlOpen(Usb(), scanner);
}

void USB_DeviceClose(void)
{
    tamrik::UsbControlClose(Usb());
}

// Passes the caller's own buffer down, whose first byte is cleared on an error;
// Device_ControlWrite works on a copy instead.
int USB_ControlWrite(char *buffer, int bufSize, unsigned int timeout_second)
{
    return tamrik::UsbControlWrite(Usb(), buffer, bufSize, timeout_second);
}

int USB_ControlRead(char *buffer, int bufSize, unsigned int timeout_second)
{
    return tamrik::UsbControlRead(Usb(), buffer, bufSize, timeout_second);
}

} // extern "C"
