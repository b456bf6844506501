/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// What USB discovery and the USB channels share: owners of what a call
// borrows from libusb, and the identity strings of a device.
#ifndef TAMRIK_TRANSPORT_USB_SUPPORT_H
#define TAMRIK_TRANSPORT_USB_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include <libusb.h>

namespace usb
{

// Every identity string is read into a zeroed buffer of this size: at most
// 31 characters and the terminating zero.
constexpr size_t kStringSize = 32;

struct ContextExit {
    void operator()(libusb_context *ctx) const
    {
        libusb_exit(ctx);
    }
};
using ContextOwner = std::unique_ptr<libusb_context, ContextExit>;

struct ListFree {
    void operator()(libusb_device **list) const
    {
        libusb_free_device_list(list, 1);
    }
};
using DeviceList = std::unique_ptr<libusb_device *, ListFree>;

struct ConfigFree {
    void operator()(libusb_config_descriptor *config) const
    {
        libusb_free_config_descriptor(config);
    }
};
using ConfigOwner = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

struct HandleClose {
    void operator()(libusb_device_handle *handle) const
    {
        libusb_close(handle);
    }
};
using HandleOwner = std::unique_ptr<libusb_device_handle, HandleClose>;

// Reads string descriptor `index` as ASCII into a zeroed 32-byte buffer; an
// absent or unreadable string leaves the buffer empty.
inline void read_string(libusb_device_handle *handle, uint8_t index, char (&out)[kStringSize])
{
    memset(out, 0, sizeof out);
    if (index == 0)
        return;
    int n = libusb_get_string_descriptor_ascii(
        handle, index, reinterpret_cast<unsigned char *>(out), int(sizeof out));
    if (n < 0)
        memset(out, 0, sizeof out);
}

// Copies at most 32 characters of text into a zeroed record field.
inline void copy_field(char (&out)[kStringSize], const char *text)
{
    memset(out, 0, sizeof out);
    memcpy(out, text, strnlen(text, sizeof out));
}

inline bool same_field(const char *a, const char *b)
{
    return strncmp(a, b, kStringSize) == 0;
}

} // namespace usb

#endif
