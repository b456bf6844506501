/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Device URIs and the records behind them, and the words for the device's
// codes.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transport/usb_discovery.h"
#include "tools/tool/tool.h"

namespace tool
{
namespace
{

// Compared byte for byte, case included. find_usb also puts this prefix in front of the names it
// builds, so it has to match the start of the deviceURI that USB discovery fills in.
const char kUsbScheme[] = "usb://";
const char kSocketScheme[] = "socket://";
const char kBackendPrefix[] = "tamrik:";

bool starts_with(const std::string &text, const char *prefix)
{
    // compare cuts the range to the text's own length, so a text shorter than the prefix is simply
    // unequal and needs no length check first.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// One to four hexadecimal digits.
bool parse_id(const std::string &text, int *id)
{
    // The digit check comes before strtol because strtol alone would also take a sign, leading
    // blanks or "0x". With at most four digits the value stays within 0xFFFF: "3004" gives 0x3004,
    // which is 12292.
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *id = static_cast<int>(strtol(text.c_str(), nullptr, 16));
    return true;
}

std::optional<DeviceUri> parse_usb(const std::string &rest, std::string *error)
{
    DeviceUri uri;
    uri.kind = DeviceUri::Usb;
    // Only the first two colons split the text, so the serial may hold colons itself:
    // "F2D6:3004:AB:1" gives the ids F2D6 and 3004 and the serial "AB:1".
    const size_t first = rest.find(':');
    const size_t second = first == std::string::npos ? first : rest.find(':', first + 1);
    if (second == std::string::npos || !parse_id(rest.substr(0, first), &uri.vendor) ||
        !parse_id(rest.substr(first + 1, second - first - 1), &uri.product)) {
        *error = "a USB URI is usb://VVVV:PPPP:SERIAL (hexadecimal ids)";
        return std::nullopt;
    }
    // Nothing after the second colon is accepted too and leaves the serial empty; a missing second
    // colon is an error.
    uri.serial = rest.substr(second + 1);
    return uri;
}

std::optional<DeviceUri> parse_socket(const std::string &rest, std::string *error)
{
    in_addr address;
    if (inet_pton(AF_INET, rest.c_str(), &address) != 1) {
        *error = "a network URI is socket://ADDRESS with a dotted IPv4 address";
        return std::nullopt;
    }
    DeviceUri uri;
    uri.kind = DeviceUri::Socket;
    uri.address = rest;
    return uri;
}

// The device the name names, as a front end's open finds it: the ids as
// numbers, what follows them (the serial, and the port where the name
// carries one) as it stands.
std::optional<VELKOR_Scanner> find_usb(const DeviceUri &uri, std::string *error)
{
    VELKOR_Scanner *list = nullptr;
    const int count = USB_FindScanner(&list);
    const std::vector<VELKOR_Scanner> records = TakeRecords(count, list);
    char name[sizeof(VELKOR_Scanner::deviceURI) + 16];
    // Printing the ids again as four upper-case digits makes "f2d6:3004:X" and "F2D6:3004:X" the
    // same name, since the comparison below is exact. The serial is not normalised and must match
    // in case.
    snprintf(name, sizeof name, "%s%04X:%04X:%s", kUsbScheme, uri.vendor, uri.product,
             uri.serial.c_str());
    // The comparison is bounded by the field's size, so it never reads past deviceURI, even in a
    // record that fills the field completely.
    for (const VELKOR_Scanner &r : records)
        if (strncmp(r.deviceURI, name, sizeof r.deviceURI) == 0)
            return r;
    *error = std::string("no USB scanner ") + name +
             " is attached (tamrik-tool discover lists the names)";
    return std::nullopt;
}

// Built from the address alone, without asking the network: a record from here does not mean that
// a scanner answers there. The memset leaves names, serial and the fields not set below empty or
// zero.
VELKOR_Scanner network_record(const DeviceUri &uri, int port)
{
    VELKOR_Scanner r;
    memset(&r, 0, sizeof r);
    snprintf(r.deviceURI, sizeof r.deviceURI, "%s%s", kSocketScheme, uri.address.c_str());
    snprintf(r.ipaddress, sizeof r.ipaddress, "%s", uri.address.c_str());
    r.port = port;
    r.type_io = IOTYPE_NET;
    return r;
}

} // namespace

std::optional<DeviceUri> ParseDeviceUri(const std::string &text, std::string *error)
{
    // The backend prefix is optional and removed once, so a name copied from the discover listing
    // works as it stands. The error further down quotes the text as the user gave it.
    const std::string uri =
        starts_with(text, kBackendPrefix) ? text.substr(strlen(kBackendPrefix)) : text;
    if (starts_with(uri, kUsbScheme))
        return parse_usb(uri.substr(strlen(kUsbScheme)), error);
    if (starts_with(uri, kSocketScheme))
        return parse_socket(uri.substr(strlen(kSocketScheme)), error);
    *error = "'" + text + "' is neither a usb:// nor a socket:// URI";
    return std::nullopt;
}

// The port matters only for network URIs; a USB lookup ignores it, so such callers may pass 0. For
// USB each call runs discovery again.
std::optional<VELKOR_Scanner> FindDevice(const DeviceUri &uri, int port, std::string *error)
{
    if (uri.kind == DeviceUri::Usb)
        return find_usb(uri, error);
    return network_record(uri, port);
}

// Takes over the list: the records are copied out and the array is freed here, also when count is
// zero or negative. The caller must not use or free it afterwards, and it must have come from
// malloc or be null.
std::vector<VELKOR_Scanner> TakeRecords(int count, VELKOR_Scanner *list)
{
    std::vector<VELKOR_Scanner> out;
    if (list != nullptr && count > 0)
        out.assign(list, list + count);
    free(list);
    return out;
}

const char kUsbAccessAdvice[] =
    "this user may not open the device: the udev rules installed with the backend "
    "(60-libsane-tamrik.rules) give it to the group scanner and to the user at the seat; join the "
    "group scanner (adduser USER scanner), log in again and plug the printer in again";

// Takes a plain int, so a code without a case of its own is possible and reads as "refused". The
// result is a string literal that the caller must not free.
const char *DeviceStatusText(int status)
{
    switch (status) {
    case STATUS_OK:
        return "ok";
    case STATUS_USEWITHOUTLOCK:
        return "busy: another job holds the scanner";
    case STATUS_WARMINGUP:
        return "warming up";
    case STATUS_POWEREDOFF:
        return "powered off";
    case STATUS_Timeout:
        return "no answer within the time-out";
    case STATUS_Error_ADF_CoverOpen:
        return "the feeder cover is open";
    case STATUS_Error_ADF_Jam:
        return "paper jam in the feeder";
    case STATUS_ERROR:
        return "error";
    }
    return "refused";
}

const char *FeederText(int state)
{
    switch (state) {
    case STATUS_ADF_PAPER_EMPTY:
        return "empty";
    case STATUS_ADF_PAPER_EXIST:
        return "paper loaded";
    case STATUS_ADF_COVER_OPEN:
        return "cover open";
    case STATUS_ADF_JAM:
        return "jammed";
    }
    return "unknown state";
}

} // namespace tool
