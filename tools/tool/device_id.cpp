/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// device-id URI: the IEEE 1284 device ID, over the USB printer class or SNMP.
// A reply is a device ID only when it is printable text: anything else (an
// empty reply, bytes of another kind) is shown as the bytes it is and fails.
#include <stdio.h>

#include <string>
#include <vector>

#include "transport/net_query.h"
#include "transport/usb_channel.h"
#include "tools/tool/tool.h"

namespace tool
{
namespace
{

// A reply this long is shown whole; a longer one by its start.
constexpr size_t kShownBytes = 32;
// Room for a device ID: the most that libusb lets one control transfer carry
// on Linux.
constexpr size_t kUsbReplyRoom = 4096;

bool printable(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return !text.empty();
}

std::string as_bytes(const std::string &reply)
{
    std::string out;
    char hex[4];
    for (size_t i = 0; i < reply.size() && i < kShownBytes; ++i) {
        snprintf(hex, sizeof hex, " %02X", static_cast<unsigned char>(reply[i]));
        out += hex;
    }
    return out + (reply.size() > kShownBytes ? " ..." : "");
}

bool usb_device_id(const DeviceUri &uri, std::string *reply, std::string *error)
{
    const auto record = FindDevice(uri, 0, error);
    if (!record)
        return false;
    std::vector<char> id(kUsbReplyRoom, '\0');
    // The control channel finds the device by its strings and its name.
    const int length = USB_GetDeviceId(*record, id.data(), id.size());
    if (length >= 0) {
        reply->assign(id.data(), size_t(length));
        return true;
    }
    *error = USB_AccessDenied(*record) ? std::string(kUsbAccessAdvice)
                                       : "the device did not answer the device-ID request";
    return false;
}

bool snmp_device_id(const DeviceUri &uri, std::string *reply, std::string *error)
{
    char id[1024] = {};
    if (!getSNMP1284DeviceId(uri.address.c_str(), id, sizeof id)) {
        *error = "no SNMP answer with a device ID from " + uri.address;
        return false;
    }
    reply->assign(id);
    return true;
}

} // namespace

int DeviceId(const Args &args)
{
    const auto line = ParseCommandLine("device-id", args, {}, {});
    if (!line)
        return kUsage;
    if (line->words.size() != 1) {
        fprintf(stderr, "usage: tamrik-tool device-id URI\n");
        return kUsage;
    }
    std::string error;
    const auto uri = ParseDeviceUri(line->words[0], &error);
    if (!uri) {
        fprintf(stderr, "tamrik-tool device-id: %s\n", error.c_str());
        return kUsage;
    }

    std::string reply;
    const bool answered = uri->kind == DeviceUri::Socket ? snmp_device_id(*uri, &reply, &error)
                                                         : usb_device_id(*uri, &reply, &error);
    if (!answered) {
        fprintf(stderr, "tamrik-tool device-id: %s\n", error.c_str());
        return kFailed;
    }
    if (reply.empty()) {
        fprintf(stderr, "tamrik-tool device-id: the device answered with an empty device ID\n");
        return kFailed;
    }
    if (!printable(reply)) {
        fprintf(stderr,
                "tamrik-tool device-id: the device's answer is no device ID (not printable "
                "text): %zu bytes,%s\n",
                reply.size(), as_bytes(reply).c_str());
        return kFailed;
    }
    printf("%s\n", reply.c_str());
    return kOk;
}

} // namespace tool
