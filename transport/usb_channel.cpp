/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "transport/usb_channel.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "common/cancel_watch.h"
#include "common/debugtool.h"
#include "common/scanner_description.h"
#include "common/timings.h"
#include "transport/usb_identity.h"
#include "transport/usb_support.h"

extern "C" {
VELKOR_Scanner current_scanner;
}

namespace
{

using tamrik::UsbLink;
using usb::copy_field;
using usb::DeviceList;
using usb::HandleOwner;

// The control requests, one row each.
struct ControlRequest {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
};
constexpr ControlRequest kVendorWrite = {0x41, 0x4D, 0x3C2B, 0}; // host to device, vendor
constexpr ControlRequest kVendorRead = {0xC1, 0x00, 0x0000, 0};  // device to host, vendor
constexpr ControlRequest kGetDeviceId = {0xA1, 0x00, 0x0001, 0}; // printer class GET_DEVICE_ID

unsigned int to_ms(unsigned int timeout_second)
{
    return timeout_second * 1000u;
}

// Releases the data channel's interface, handle and context, whatever of
// them is there.
void drop_data_channel(UsbLink &link)
{
    if (link.data_handle != nullptr) {
        libusb_release_interface(link.data_handle, link.record->interface);
        libusb_close(link.data_handle);
    }
    if (link.data_context != nullptr)
        libusb_exit(link.data_context);
    link.data_handle = nullptr;
    link.data_context = nullptr;
}

void drop_control_channel(UsbLink &link)
{
    if (link.control_handle != nullptr)
        libusb_close(link.control_handle);
    if (link.control_context != nullptr)
        libusb_exit(link.control_context);
    link.control_handle = nullptr;
    link.control_context = nullptr;
}

// Clears the first byte of a failed control transfer's buffer, when it has one.
void clear_first_byte(char *buffer, long size)
{
    if (buffer != nullptr && size > 0)
        buffer[0] = 0;
}

// One transfer of `size` bytes on the data channel. A device sends a record
// or a block in as many transfers as it likes (on the bus, each that ends in
// a short packet completes early): the transfer goes on with what is still
// missing until all of it is there or the time-out has passed, and a
// transfer that completes with nothing (a zero-length packet) ends it short.
// With a cancel flag the wait is cut into slices, and the cancel ends it
// only while no byte has moved, so that a record or block is never cut in
// two. libusb counts a transfer in int: a larger request is refused, not
// cut. The result is libusb's code of the last transfer (0 for one that was
// ended short), *actual what arrived in all.
int bulk_transfer(UsbLink &link, unsigned char endpoint, void *buffer, unsigned long size,
                  unsigned int timeout_second, int *actual)
{
    *actual = 0;
    if (size > INT_MAX)
        return LIBUSB_ERROR_INVALID_PARAM;
    auto *bytes = static_cast<unsigned char *>(buffer);
    using Clock = std::chrono::steady_clock;
    // 0 seconds: no limit, as libusb reads a time-out of 0.
    const bool endless = timeout_second == 0;
    const auto until = Clock::now() + std::chrono::milliseconds(to_ms(timeout_second));
    const long long slice_ms = link.cancel != nullptr ? tamrik::Timing().usb_slice.count() : 0;
    for (;;) {
        long long wait = 0;
        if (!endless) {
            wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            wait = std::max<long long>(1, wait);
        }
        if (slice_ms > 0 && (endless || wait > slice_ms))
            wait = slice_ms;
        int moved = 0;
        const int rc =
            libusb_bulk_transfer(link.data_handle, endpoint, bytes + *actual, int(size) - *actual,
                                 &moved, static_cast<unsigned int>(wait));
        *actual += moved;
        if (static_cast<unsigned long>(*actual) == size)
            return 0;
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT)
            return rc;
        if (rc == 0 && moved == 0)
            return 0;
        if (!endless && Clock::now() >= until)
            return LIBUSB_ERROR_TIMEOUT;
        if (rc == LIBUSB_ERROR_TIMEOUT && *actual == 0 && tamrik::CancelSeen(link.cancel)) {
            DBG_INFO("USB transfer: the job was cancelled\n");
            return rc;
        }
    }
}

// What a data channel opened for a new job must not inherit from the last
// one: an endpoint left stalled (a job that ended in an error), and bytes
// the device sent after the last job stopped reading (the rest of a page, an
// answer nobody read), which would be taken for the answer to the first
// command. Both go before the first command: the pipe is read until it has
// been quiet for a moment, however much comes, for a bounded time.
void reset_data_pipes(UsbLink &link)
{
    const auto in = static_cast<unsigned char>(link.record->endpoint_bulkin);
    const auto out = static_cast<unsigned char>(link.record->endpoint_bulkout);
    libusb_clear_halt(link.data_handle, in);
    libusb_clear_halt(link.data_handle, out);

    const tamrik::Timings &t = tamrik::Timing();
    std::array<unsigned char, 16384> scrap;
    const auto until = std::chrono::steady_clock::now() + t.usb_stale_most;
    size_t dropped = 0;
    for (;;) {
        int actual = 0;
        libusb_bulk_transfer(link.data_handle, in, scrap.data(), int(scrap.size()), &actual,
                             static_cast<unsigned int>(t.usb_stale_quiet.count()));
        if (actual <= 0)
            break;
        dropped += size_t(actual);
        if (std::chrono::steady_clock::now() >= until)
            break;
    }
    if (dropped > 0)
        DBG_INFO("USB_Open: dropped %lu bytes left from before\n",
                 static_cast<unsigned long>(dropped));
}

// Opens the device that `scanner` names (usb_identity.h) and claims its
// interface; the handle stays in the link. A device this user may not open
// is noted in the link.
bool open_matching(UsbLink &link, const VELKOR_Scanner &scanner)
{
    libusb_device **raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(link.data_context, &raw_list);
    if (count < 0) {
        DBG_INFO("libusb_get_device_list Get Device Error\n");
        return false;
    }
    DeviceList list(raw_list);
    for (ssize_t n = 0; n < count; ++n) {
        libusb_device *dev = list.get()[n];
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(dev, &desc) != 0) {
            DBG_INFO(" libusb_get_device_descriptor error!, errstr =%s\n", strerror(errno));
            continue;
        }
        if (desc.idVendor != scanner.vendor_id || desc.idProduct != scanner.product_id)
            continue;
        usb::Identity id;
        HandleOwner handle;
        usb::read_identity(dev, desc, &id, &handle);
        if (!usb::has_ids_of(scanner, id) || (!handle && id.open_error != LIBUSB_ERROR_ACCESS)) {
            DBG_INFO("It's not match device seiral number\n");
            continue;
        }
        if (!handle) {
            usb::log_access_denied(id);
            link.denied = true;
            continue;
        }
        if (libusb_claim_interface(handle.get(), scanner.interface) != 0) {
            DBG_INFO("libusb_claim_interface Get Device Error\n");
            continue;
        }
        DBG_INFO("Open device OK!\n");
        link.data_handle = handle.release();
        reset_data_pipes(link);
        return true;
    }
    return false;
}

} // namespace

namespace tamrik
{

size_t DecodeDeviceIdReply(char *buffer, size_t bufSize, size_t transferred)
{
    // The length prefix is big-endian, and by the standard it counts its own
    // two bytes; some devices send it little-endian, or leave the two out.
    // Each reading is held against what the transfer brought: the order in
    // which the length agrees with it is the device's, big-endian when
    // neither or both do. A reply that filled the buffer may have gone on
    // beyond it, so there any length above what came agrees.
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer);
    const size_t room = bufSize - 2;
    const size_t delivered = transferred >= 2 ? transferred - 2 : 0;
    const bool filled = transferred >= bufSize;
    const auto agrees = [&](size_t length) {
        return length == delivered || length == delivered + 2 || (filled && length > delivered);
    };
    const size_t big = size_t(bytes[0]) * 256 + bytes[1];
    const size_t little = size_t(bytes[1]) * 256 + bytes[0];
    size_t length = !agrees(big) && agrees(little) ? little : big;
    // Never more than the device actually sent after the prefix, nor than
    // the buffer holds with the zero after it.
    length = std::min({length, delivered, room});
    memmove(buffer, buffer + 2, length);
    buffer[length] = 0;
    return length;
}

bool ReadUsbDeviceId(const VELKOR_Scanner &record, char *buffer, size_t bufSize, size_t *length)
{
    *length = 0;
    // The reply's two-byte prefix needs room; below that no length is safe.
    if (buffer == nullptr || bufSize < 2)
        return false;
    // A control channel of the call's own: the process's stays as it is.
    UsbLink link;
    if (!UsbControlOpen(link, record)) {
        UsbControlClose(link);
        return false;
    }

    const ControlRequest &r = kGetDeviceId;
    const int rc = libusb_control_transfer(
        link.control_handle, r.bmRequestType, r.bRequest, r.wValue, r.wIndex,
        reinterpret_cast<unsigned char *>(buffer), uint16_t(bufSize),
        static_cast<unsigned int>(Timing().usb_device_id.count()));
    if (rc < 0) {
        DBG_INFO("libusb: get device id error:%d\n", rc);
        buffer[0] = 0;
        UsbControlClose(link);
        return false;
    }

    *length = DecodeDeviceIdReply(buffer, bufSize, size_t(rc));

    DBG_INFO("%s\n", buffer);
    UsbControlClose(link);
    return true;
}

UsbLink::UsbLink() : record(&own_record) {}

UsbLink::UsbLink(VELKOR_Scanner *shared_record) : record(shared_record) {}

UsbLink::~UsbLink()
{
    drop_data_channel(*this);
    drop_control_channel(*this);
}

void UsbLink::Abandon()
{
    data_handle = nullptr;
    data_context = nullptr;
    control_handle = nullptr;
    control_context = nullptr;
}

bool UsbOpen(UsbLink &link, const VELKOR_Scanner &scanner)
{
    // A channel that is opened again without a close in between would lose
    // its handle, its claimed interface and its context: they go first.
    drop_data_channel(link);
    link.denied = false;
    *link.record = scanner;
    DBG_INFO("Run into USB_Open\n");
    if (libusb_init(&link.data_context) != 0) {
        DBG_INFO("libusb_init Error\n");
        link.data_context = nullptr;
        return false;
    }
    if (!open_matching(link, scanner)) {
        libusb_exit(link.data_context);
        link.data_context = nullptr;
    }
    DBG_INFO("USB_Open End\n");
    return link.data_handle != nullptr;
}

size_t UsbRead(UsbLink &link, void *buffer, unsigned long size, unsigned int timeout_second)
{
    if (link.data_handle == nullptr) {
        DBG_INFO("dev_handle is NULL!\n");
        return 0;
    }
    const auto endpoint = static_cast<unsigned char>(link.record->endpoint_bulkin);
    int actual = 0;
    const int rc = bulk_transfer(link, endpoint, buffer, size, timeout_second, &actual);
    if (rc != 0) {
        DBG_INFO("endpoint_bulkin=0x%02X\n", endpoint);
        DBG_INFO("USB_Read fail: errorcode=%d, actual_size is %d,request size=%d\n", rc, actual,
                 int(size));
    } else if (static_cast<unsigned long>(actual) != size) {
        DBG_INFO("USB_Read: the device ended the transfer after %d of %d bytes\n", actual,
                 int(size));
    }
    return static_cast<unsigned long>(actual) == size ? size : 0;
}

size_t UsbWrite(UsbLink &link, const void *data, unsigned long size, unsigned int timeout_second)
{
    if (link.data_handle == nullptr) {
        DBG_INFO("dev_handle is NULL!\n");
        return 0;
    }
    const auto endpoint = static_cast<unsigned char>(link.record->endpoint_bulkout);
    int actual = 0;
    // libusb takes a mutable buffer for both directions; an OUT transfer
    // only reads it.
    const int rc =
        bulk_transfer(link, endpoint, const_cast<void *>(data), size, timeout_second, &actual);
    if (rc != 0) {
        DBG_INFO("endpoint_bulkout=0x%02X\n", endpoint);
        DBG_INFO("USB_Write fail: errorcode=%d,actual_size==%d,request size=%d\n", rc, actual,
                 int(size));
    } else {
        DBG_INFO("USB_Write success: errorcode=%d,actual_size==%d,request size=%d\n", rc, actual,
                 int(size));
    }
    return static_cast<unsigned long>(actual) == size ? size : 0;
}

void UsbClose(UsbLink &link)
{
    DBG_INFO("Run into USB_Close\n");
    if (link.data_handle == nullptr)
        DBG_INFO("dev_handle is NULL!\n");
    drop_data_channel(link);
    DBG_INFO("Close success\n");
}

bool UsbControlOpen(UsbLink &link, const VELKOR_Scanner &scanner)
{
    DBG_INFO("Run into USB_DeviceOpen.\n");
    drop_control_channel(link);
    if (libusb_init(&link.control_context) != 0) {
        DBG_INFO("libusb_init Error\n");
        link.control_context = nullptr;
        return false;
    }
    libusb_device **raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(link.control_context, &raw_list);
    if (count < 0) {
        DBG_INFO("libusb_get_device_list Get Device Error\n");
        DBG_INFO("cnt=%d\n", int(count));
        return false;
    }
    DBG_INFO("cnt=%d\n", int(count));
    DeviceList list(raw_list);
    for (ssize_t n = 0; n < count; ++n) {
        libusb_device *dev = list.get()[n];
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(dev, &desc) != 0) {
            DBG_INFO(" libusb_get_device_descriptor error!, errstr =%s\n", strerror(errno));
            return false;
        }
        if (MatchUSBProduct(desc.idVendor, desc.idProduct) == -1)
            continue;
        DBG_INFO("Found velkor machine!\n");
        usb::Identity id;
        HandleOwner handle;
        usb::read_identity(dev, desc, &id, &handle);
        if (!handle) {
            DBG_INFO("Fail to open usb device, ret=%d!\n", id.open_error);
            if (id.open_error == LIBUSB_ERROR_ACCESS && usb::has_strings_of(scanner, id))
                usb::log_access_denied(id);
            continue;
        }
        if (usb::has_strings_of(scanner, id)) {
            DBG_INFO("Success to open usb device!\n");
            link.control_handle = handle.release();
            return true;
        }
    }
    return false;
}

void UsbControlClose(UsbLink &link)
{
    if (link.control_handle != nullptr)
        DBG_INFO("USB_DeviceClose\n");
    else
        DBG_INFO("dev_handle is NULL!\n");
    drop_control_channel(link);
}

int UsbControlWrite(UsbLink &link, char *buffer, int bufSize, unsigned int timeout_second)
{
    if (link.control_handle == nullptr)
        return 0;
    if (bufSize < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    const ControlRequest &r = kVendorWrite;
    const int rc = libusb_control_transfer(
        link.control_handle, r.bmRequestType, r.bRequest, r.wValue, r.wIndex,
        reinterpret_cast<unsigned char *>(buffer), uint16_t(bufSize), to_ms(timeout_second));
    if (rc >= 0)
        return rc;
    if (rc == LIBUSB_ERROR_PIPE)
        return bufSize;
    DBG_INFO("libusb: control write error:%d\n", rc);
    clear_first_byte(buffer, bufSize);
    return rc;
}

int UsbControlRead(UsbLink &link, char *buffer, int bufSize, unsigned int timeout_second)
{
    if (link.control_handle == nullptr)
        return 0;
    if (bufSize < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    const ControlRequest &r = kVendorRead;
    const int rc = libusb_control_transfer(
        link.control_handle, r.bmRequestType, r.bRequest, r.wValue, r.wIndex,
        reinterpret_cast<unsigned char *>(buffer), uint16_t(bufSize), to_ms(timeout_second));
    if (rc < 0) {
        DBG_INFO("libusb: control read error:%d\n", rc);
        clear_first_byte(buffer, bufSize);
        return rc;
    }
    DBG_INFO("libusb: control read success:%d\n", rc);
    return rc;
}

} // namespace tamrik

extern "C" {

bool USB_AccessDenied(VELKOR_Scanner scanner)
{
    libusb_context *raw = nullptr;
    if (libusb_init(&raw) != 0)
        return false;
    usb::ContextOwner ctx(raw);
    libusb_device **raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx.get(), &raw_list);
    if (count < 0)
        return false;
    DeviceList list(raw_list);
    for (ssize_t n = 0; n < count; ++n) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list.get()[n], &desc) != 0 ||
            desc.idVendor != scanner.vendor_id || desc.idProduct != scanner.product_id)
            continue;
        usb::Identity id;
        HandleOwner handle;
        usb::read_identity(list.get()[n], desc, &id, &handle);
        if (id.open_error == LIBUSB_ERROR_ACCESS && usb::has_ids_of(scanner, id))
            return true;
    }
    return false;
}

int USB_GetDeviceId(VELKOR_Scanner scanner, char *buffer, size_t bufSize)
{
    size_t length = 0;
    if (!tamrik::ReadUsbDeviceId(scanner, buffer, bufSize, &length))
        return -1;
    return static_cast<int>(length);
}

bool getUSB1284DeviceId(const char *vendor, const char *modelname, const char *serial, char *buffer,
                        size_t bufSize)
{
    if (vendor == nullptr || modelname == nullptr || serial == nullptr)
        return false;
    VELKOR_Scanner record;
    memset(&record, 0, sizeof record);
    copy_field(record.brandName, vendor);
    copy_field(record.modelName, modelname);
    copy_field(record.serial, serial);
    size_t length = 0;
    return tamrik::ReadUsbDeviceId(record, buffer, bufSize, &length);
}

} // extern "C"
