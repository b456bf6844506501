/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "transport/usb_discovery.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <vector>

#include "common/debugtool.h"
#include "common/never_destroyed.h"
#include "common/scanner_description.h"
#include "transport/usb_identity.h"
#include "transport/usb_support.h"

namespace
{

using usb::ConfigOwner;
using usb::ContextOwner;
using usb::copy_field;
using usb::DeviceList;
using usb::HandleOwner;

// --- discovery ---------------------------------------------------------------

using usb::kNameScheme;
using usb::kSerialAt;

enum class Finder { Scanner, Printer };

bool is_scanner_class(uint8_t cls)
{
    return cls == LIBUSB_CLASS_IMAGE || cls == LIBUSB_CLASS_VENDOR_SPEC;
}

bool is_listed_vendor(uint16_t vid)
{
    return vid == vid_velkor || vid == vid_tamrik || vid == vid_dunmor;
}

// The last bulk endpoint of each direction wins; a direction without one
// keeps what the record already holds.
void choose_endpoints(const libusb_interface_descriptor &alt, VELKOR_Scanner &record)
{
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor &ep = alt.endpoint[e];
        if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
            continue;
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN)
            record.endpoint_bulkin = ep.bEndpointAddress;
        else
            record.endpoint_bulkout = ep.bEndpointAddress;
    }
}

// One alternate setting of interface i: a record when it is the finder's
// kind of interface, a trace line whatever it is.
void examine_setting(Finder kind, const libusb_interface_descriptor &alt, int i,
                     const libusb_device_descriptor &desc, const Scanner_Description *row,
                     VELKOR_Scanner &record, std::vector<VELKOR_Scanner> &found)
{
    const bool scanner = is_scanner_class(alt.bInterfaceClass);
    const bool printer = alt.bInterfaceClass == LIBUSB_CLASS_PRINTER;
    bool hit = false;
    if (kind == Finder::Scanner && scanner) {
        DBG_INFO(" found velkor Scanner vid=0x%04x, pid=0x%04x, interface=%d\n", desc.idVendor,
                 desc.idProduct, i);
        hit = true;
    } else if (kind == Finder::Printer && printer) {
        DBG_INFO(" found velkor Printer vid=0x%04x, pid=0x%04x, interface=%d\n", desc.idVendor,
                 desc.idProduct, i);
        hit = true;
    } else if (printer) {
        DBG_INFO(" found velkor Printer vid=0x%04x, pid=0x%04x, interface=%d\n", desc.idVendor,
                 desc.idProduct, i);
    } else if (scanner) {
        DBG_INFO(" found velkor scanner vid=0x%04x, pid=0x%04x, interface=%d\n", desc.idVendor,
                 desc.idProduct, i);
    } else {
        DBG_INFO("It is not a printer or scannner!\n");
    }
    if (!hit)
        return;
    record.interface = i;
    record.vendor_id = desc.idVendor;
    record.product_id = desc.idProduct;
    if (row != nullptr) {
        record.isSupportADF = row->isSupportADF;
        record.isRightRearBP = row->isRightRearBP;
    }
    choose_endpoints(alt, record);
    DBG_INFO("endpoint_bulkin=0x%02X, endpoint_bulkout=0x%02X\n", record.endpoint_bulkin,
             record.endpoint_bulkout);
    record.type_io = IOTYPE_USB;
    found.push_back(record);
}

// A device that gave records: who it is, and where its records are.
struct Examined {
    usb::Identity id;
    size_t first = 0;
    size_t count = 0;
};

// One device that matched: its identity strings go into the record, and
// one record per matching alternate setting is appended. A device this user
// may not open is listed all the same, with the strings that sysfs shows:
// the open of its job then says why it cannot scan. Its identity joins
// `examined` with the place of its records.
void examine_device(Finder kind, libusb_device *dev, const libusb_device_descriptor &desc,
                    const Scanner_Description *row, std::vector<VELKOR_Scanner> &found,
                    std::vector<Examined> &examined)
{
    VELKOR_Scanner record;
    memset(&record, 0, sizeof record);

    libusb_config_descriptor *raw_config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &raw_config) != 0)
        return;
    ConfigOwner config(raw_config);
    const int interfaces = config->bNumInterfaces;

    Examined device;
    {
        HandleOwner handle;
        usb::read_identity(dev, desc, &device.id, &handle);
    }
    if (device.id.open_error != 0) {
        DBG_INFO("Fail to open usb device, ret=%d!\n", device.id.open_error);
        if (device.id.open_error != LIBUSB_ERROR_ACCESS)
            return;
        usb::log_access_denied(device.id);
    }
    copy_field(record.serial, device.id.serial);
    copy_field(record.brandName, device.id.manufacturer);
    copy_field(record.modelName, device.id.product_name);
    if (record.modelName[0] == '\0' && row != nullptr && row->modelName != nullptr)
        copy_field(record.modelName, row->modelName);
    const std::vector<std::string> own = usb::device_names({&device.id});
    snprintf(record.deviceURI, sizeof record.deviceURI, "%s", own.front().c_str());
    DBG_INFO("%s\n", record.deviceURI);

    device.first = found.size();
    for (int i = 0; i < interfaces; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a)
            examine_setting(kind, itf.altsetting[a], i, desc, row, record, found);
    }
    device.count = found.size() - device.first;
    if (device.count > 0)
        examined.push_back(std::move(device));
}

// Names the devices uniquely: a device that shares its name with another
// takes its port into it (usb_identity.h).
void name_devices(const std::vector<Examined> &examined, std::vector<VELKOR_Scanner> &found)
{
    std::vector<const usb::Identity *> ids;
    for (const Examined &e : examined)
        ids.push_back(&e.id);
    const std::vector<std::string> names = usb::device_names(ids);
    for (size_t d = 0; d < examined.size(); ++d) {
        const Examined &e = examined[d];
        if (names[d] == found[e.first].deviceURI)
            continue;
        DBG_INFO("%s is not the only device of that name: it is %s\n", found[e.first].deviceURI,
                 names[d].c_str());
        for (size_t r = e.first; r < e.first + e.count; ++r)
            snprintf(found[r].deviceURI, sizeof found[r].deviceURI, "%s", names[d].c_str());
    }
}

// Hands the records over as one malloc'ed array, or null when there are none
// (or no memory for them).
int hand_over(const std::vector<VELKOR_Scanner> &found, VELKOR_Scanner **out)
{
    *out = nullptr;
    if (found.empty())
        return 0;
    void *array = malloc(found.size() * sizeof(VELKOR_Scanner));
    if (array == nullptr)
        return 0;
    memcpy(array, found.data(), found.size() * sizeof(VELKOR_Scanner));
    *out = static_cast<VELKOR_Scanner *>(array);
    return int(found.size());
}

// Walks the bus and names what it found. False when libusb cannot be had.
bool find_usb_devices(Finder kind, std::vector<VELKOR_Scanner> &found,
                      std::vector<Examined> &examined)
{
    DBG_INFO("Run into find usb devices.\n");
    libusb_context *raw_ctx = nullptr;
    if (libusb_init(&raw_ctx) != 0) {
        DBG_INFO("libusb_init Error\n");
        return false;
    }
    ContextOwner ctx(raw_ctx);

    libusb_device **raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx.get(), &raw_list);
    if (count < 0) {
        DBG_INFO("libusb_get_device_list Get Device Error\n");
    } else {
        DeviceList list(raw_list);
        try {
            for (ssize_t n = 0; n < count; ++n) {
                libusb_device *dev = list.get()[n];
                libusb_device_descriptor desc;
                if (libusb_get_device_descriptor(dev, &desc) != 0)
                    break;
                Scanner_Description row;
                const Scanner_Description *matched = nullptr;
                if (kind == Finder::Scanner) {
                    const int index = MatchUSBProduct(desc.idVendor, desc.idProduct);
                    if (index == -1)
                        continue;
                    DBG_INFO("Found velkor machine!\n");
                    row = GetScannerDescription(index);
                    matched = &row;
                } else {
                    if (!is_listed_vendor(desc.idVendor))
                        continue;
                    DBG_INFO("Found velkor machine!\n");
                }
                examine_device(kind, dev, desc, matched, found, examined);
            }
            name_devices(examined, found);
        } catch (const std::bad_alloc &) {
            // keep the records made so far, with the names they have
        }
    }
    ctx.reset();
    DBG_INFO("End find usb devices.\n");
    return true;
}

int find_and_hand_over(Finder kind, VELKOR_Scanner **scannerList)
{
    std::vector<VELKOR_Scanner> found;
    std::vector<Examined> examined;
    try {
        if (!find_usb_devices(kind, found, examined))
            return 0;
    } catch (const std::bad_alloc &) {
        // an identity or a name that found no room: what was found before it
    }
    return hand_over(found, scannerList);
}

// --- the hot-plug watcher ------------------------------------------------------

// The catalogued devices the watcher knows to be attached, with their
// identities read at arrival: a device that has left can no longer be read.
// Only the watcher's thread touches it.
struct Attached {
    libusb_device *dev;
    usb::Identity id;
};
NeverDestroyed<std::vector<Attached>> gAttached;

std::vector<Attached> &attached_devices()
{
    return *gAttached;
}

// The serial and the name of an attached device, as a listing now names it.
void log_watched(const Attached &device)
{
    std::vector<const usb::Identity *> ids;
    size_t mine = 0;
    for (const Attached &a : attached_devices()) {
        if (a.dev == device.dev)
            mine = ids.size();
        ids.push_back(&a.id);
    }
    const std::vector<std::string> names = usb::device_names(ids);
    DBG_INFO("Device serial: %s\n", device.id.serial);
    DBG_INFO("Device name: %s\n", names.at(mine).c_str());
}

// Without memory for them, an arrival or a departure goes without its
// serial and name.
void watch_arrival(libusb_device *dev, const libusb_device_descriptor &desc)
{
    try {
        Attached a{dev, usb::Identity{}};
        usb::read_identity_from_sysfs(dev, desc, &a.id);
        attached_devices().push_back(std::move(a));
        log_watched(attached_devices().back());
    } catch (const std::exception &) {
    }
}

void watch_departure(libusb_device *dev)
{
    std::vector<Attached> &all = attached_devices();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->dev != dev)
            continue;
        try {
            log_watched(*it);
        } catch (const std::exception &) {
        }
        all.erase(it);
        return;
    }
}

} // namespace

namespace tamrik
{

bool IsUsbName(const char *name)
{
    return name != nullptr && strncmp(name, kNameScheme, sizeof kNameScheme - 1) == 0;
}

int FindUsbName(const VELKOR_Scanner *records, int count, const char *name)
{
    constexpr size_t kUri = sizeof(VELKOR_Scanner::deviceURI);
    if (records == nullptr || !IsUsbName(name) || strlen(name) < kSerialAt || strlen(name) >= kUri)
        return -1;
    for (int i = 0; i < count; ++i) {
        const char *uri = records[i].deviceURI;
        if (IsUsbName(uri) && strnlen(uri, kUri) >= kSerialAt &&
            strncasecmp(uri, name, kSerialAt) == 0 &&
            strncmp(uri + kSerialAt, name + kSerialAt, kUri - kSerialAt) == 0)
            return i;
    }
    return -1;
}

} // namespace tamrik

extern "C" {

int USB_FindScanner(VELKOR_Scanner **scannerList)
{
    return find_and_hand_over(Finder::Scanner, scannerList);
}

int USB_FindPrinter(VELKOR_Device **scannerList)
{
    return find_and_hand_over(Finder::Printer, scannerList);
}

int LIBUSB_CALL hotplug_callback(libusb_context *ctx, libusb_device *dev,
                                 libusb_hotplug_event event, void *user_data)
{
    (void)ctx;
    (void)user_data;
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != 0) {
        DBG_INFO("Error getting device descriptor\n");
        return 0;
    }
    DBG_INFO("Device: %04x:%04x\n", desc.idVendor, desc.idProduct);
    if (MatchUSBProduct(desc.idVendor, desc.idProduct) == -1)
        return 0;
    DBG_INFO("It is a Velkor printer, and supports Daemon.\n");
    const long address = long(reinterpret_cast<intptr_t>(dev));
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        watch_arrival(dev, desc);
        DBG_INFO("Device attached, %ld!\n", address);
    } else {
        watch_departure(dev);
        DBG_INFO("Device detached, %ld!\n", address);
    }
    return 0;
}

int HotplugRegist(void)
{
    DBG_INFO("Enter in Hotplug_register\n");
    int rc = libusb_init(nullptr);
    if (rc != 0) {
        DBG_INFO("failed to initialise libusb: %s\n", libusb_error_name(rc));
        return 1;
    }
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        DBG_INFO("Hotplug capabilities are not supported on this platform\n");
        libusb_exit(nullptr);
        return 1;
    }
    static const int kVendors[] = {vid_dunmor, vid_tamrik, vid_velkor};
    const auto events = libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                             LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    for (int vid : kVendors) {
        rc = libusb_hotplug_register_callback(nullptr, events, LIBUSB_HOTPLUG_ENUMERATE, vid,
                                              LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                              hotplug_callback, nullptr, nullptr);
        if (rc != LIBUSB_SUCCESS) {
            DBG_INFO("Error registering callback 0\n");
            libusb_exit(nullptr);
            return 1;
        }
    }
    for (;;) {
        rc = libusb_handle_events(nullptr);
        if (rc < 0)
            DBG_INFO("libusb_handle_events() failed: %s\n", libusb_error_name(rc));
    }
}

} // extern "C"
