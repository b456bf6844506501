/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "transport/usb_identity.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <new>

#include "common/debugtool.h"

namespace usb
{
namespace
{

// USB allows at most seven tiers of ports below the root.
constexpr int kMostPorts = 7;

// What the kernel read of one of the device's strings, as libusb's ASCII
// reading of the descriptor gives it: every character outside ASCII (every
// UTF-16 unit of it) becomes '?', and at most kStringSize - 1 are kept.
void read_sysfs_string(const std::string &port, const char *attribute, char (&out)[kStringSize])
{
    memset(out, 0, sizeof out);
    const std::string path = "/sys/bus/usb/devices/" + port + "/" + attribute;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return;
    unsigned char text[512];
    const size_t got = fread(text, 1, sizeof text, f);
    fclose(f);
    size_t n = 0;
    for (size_t i = 0; i < got && text[i] != '\n' && n + 1 < sizeof out;) {
        const unsigned char c = text[i];
        if (c < 0x80) {
            out[n++] = static_cast<char>(c);
            ++i;
            continue;
        }
        // A lead byte and its continuation bytes are one character; past
        // U+FFFF it took two UTF-16 units.
        size_t length = 1;
        while (i + length < got && (text[i + length] & 0xC0) == 0x80)
            ++length;
        out[n++] = '?';
        if (c >= 0xF0 && n + 1 < sizeof out)
            out[n++] = '?';
        i += length;
    }
}

std::string base_name(const Identity &id)
{
    char name[sizeof(VELKOR_Scanner::deviceURI)];
    if (id.serial[0] != '\0')
        snprintf(name, sizeof name, "usb://%04X:%04X:%s", id.vendor, id.product, id.serial);
    else
        snprintf(name, sizeof name, "usb://%04X:%04X:@%s", id.vendor, id.product, id.port.c_str());
    return name;
}

std::string name_with_port(const Identity &id)
{
    char name[sizeof(VELKOR_Scanner::deviceURI)];
    snprintf(name, sizeof name, "usb://%04X:%04X:%s@%s", id.vendor, id.product, id.serial,
             id.port.c_str());
    return name;
}

bool same_serial_and_port(const VELKOR_Scanner &record, const Identity &id)
{
    if (!same_field(record.serial, id.serial))
        return false;
    const std::string port = named_port(record);
    return port.empty() || port == id.port;
}

} // namespace

std::string port_path(libusb_device *dev)
{
    uint8_t ports[kMostPorts];
    const int count = libusb_get_port_numbers(dev, ports, kMostPorts);
    std::string path = std::to_string(libusb_get_bus_number(dev)) + "-";
    if (count <= 0)
        return path + "0";
    for (int i = 0; i < count; ++i)
        path += (i > 0 ? "." : "") + std::to_string(ports[i]);
    return path;
}

void read_identity_from_sysfs(libusb_device *dev, const libusb_device_descriptor &desc,
                              Identity *id) noexcept
{
    id->vendor = desc.idVendor;
    id->product = desc.idProduct;
    try {
        id->port = port_path(dev);
        if (desc.iSerialNumber != 0)
            read_sysfs_string(id->port, "serial", id->serial);
        if (desc.iManufacturer != 0)
            read_sysfs_string(id->port, "manufacturer", id->manufacturer);
        if (desc.iProduct != 0)
            read_sysfs_string(id->port, "product", id->product_name);
    } catch (const std::bad_alloc &) {
        id->port.clear();
    }
}

void read_identity(libusb_device *dev, const libusb_device_descriptor &desc, Identity *id,
                   HandleOwner *handle) noexcept
{
    handle->reset();
    libusb_device_handle *raw = nullptr;
    id->open_error = libusb_open(dev, &raw);
    if (id->open_error != 0) {
        if (id->open_error == LIBUSB_ERROR_ACCESS) {
            read_identity_from_sysfs(dev, desc, id);
            return;
        }
        id->vendor = desc.idVendor;
        id->product = desc.idProduct;
        try {
            id->port = port_path(dev);
        } catch (const std::bad_alloc &) {
            id->port.clear();
        }
        return;
    }
    handle->reset(raw);
    id->vendor = desc.idVendor;
    id->product = desc.idProduct;
    read_string(raw, desc.iSerialNumber, id->serial);
    read_string(raw, desc.iManufacturer, id->manufacturer);
    read_string(raw, desc.iProduct, id->product_name);
    try {
        id->port = port_path(dev);
    } catch (const std::bad_alloc &) {
        id->port.clear();
    }
}

std::vector<std::string> device_names(const std::vector<const Identity *> &devices)
{
    std::vector<std::string> names;
    std::vector<bool> with_port(devices.size(), false);
    for (const Identity *id : devices)
        names.push_back(base_name(*id));
    // A device whose name another one has takes its port into the name. Names
    // with the port are unique among themselves, but one of them may meet
    // another device's plain name: that one then takes its port as well.
    for (bool changed = true; changed;) {
        changed = false;
        std::map<std::string, int> users;
        for (const std::string &n : names)
            ++users[n];
        for (size_t i = 0; i < names.size(); ++i) {
            if (with_port[i] || users[names[i]] < 2)
                continue;
            names[i] = name_with_port(*devices[i]);
            with_port[i] = true;
            changed = true;
        }
    }
    return names;
}

std::string named_port(const VELKOR_Scanner &record)
{
    const char *uri = record.deviceURI;
    const size_t length = strnlen(uri, sizeof record.deviceURI);
    const size_t serial = strnlen(record.serial, sizeof record.serial);
    if (length <= kSerialAt + serial || strncmp(uri, kNameScheme, strlen(kNameScheme)) != 0 ||
        strncmp(uri + kSerialAt, record.serial, serial) != 0 || uri[kSerialAt + serial] != '@')
        return std::string();
    return std::string(uri + kSerialAt + serial + 1, length - kSerialAt - serial - 1);
}

bool has_ids_of(const VELKOR_Scanner &record, const Identity &id)
{
    return record.vendor_id == id.vendor && record.product_id == id.product &&
           same_serial_and_port(record, id);
}

bool has_strings_of(const VELKOR_Scanner &record, const Identity &id)
{
    return same_field(record.brandName, id.manufacturer) &&
           same_field(record.modelName, id.product_name) && same_serial_and_port(record, id);
}

void log_access_denied(const Identity &id)
{
    DBG_INFO("this user may not open the USB device %04X:%04X at port %s (%s): the udev rules "
             "installed with the backend (60-libsane-tamrik.rules) give it to the group scanner "
             "and to the user at the seat; join the group scanner, log in again and plug the "
             "printer in again\n",
             id.vendor, id.product, id.port.c_str(), libusb_error_name(id.open_error));
}

} // namespace usb
