/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Emulated USB devices for tests and tools: the real libusb-1.0 (its Linux
// usbfs backend) talks to them through umockdev's LD_PRELOAD library, with no
// USB bus and no kernel module. CMake target: tamrik_usbemu (static; link it
// into the EXECUTABLE, whose poll() it replaces; see below).
//
// How to use it:
//   1. main() calls usbemu::ensure_umockdev_preload(argv) first, before any
//      thread exists: it re-executes the program with libumockdev-preload.so.0
//      in LD_PRELOAD (after a sanitizer runtime, if the build has one).
//   2. Create a usbemu::Testbed. It refuses to exist outside the emulated
//      environment (the preload fails silently otherwise, and libusb would see
//      the real host); tests still assert usbemu::in_mock_environment().
//   3. Create the devices: usbemu::EmulatedUsbDevice(testbed.get(), spec).
//      DeviceSpec gives the ids, the three strings, the interfaces (class,
//      endpoints, alternate settings, a bound kernel driver) and the bus
//      address; endpoints default to bulk with 512-byte packets.
//   4. Only then libusb_init() (or the code under test, which calls it): a
//      libusb context sees the testbed that was current when it was made.
//   Tear down in reverse: every libusb handle and context first, then the
//   devices, then the testbed.
//
// A device model sits behind a device through hooks:
//   on_bulk_out(ep, bytes)   every bulk OUT transfer, after it completed;
//   on_control(setup, data)  class and vendor control requests: return the IN
//                            data (cut to wLength), {} for OUT, or nullopt to
//                            stall (libusb reports LIBUSB_ERROR_PIPE).
// Standard requests (descriptors, strings in LANGID 0x0409, GET_STATUS,
// configuration, CLEAR_FEATURE(HALT)) are answered by the emulator itself.
// The model answers with queue_in(ep, bytes): the bytes complete the oldest
// waiting IN transfer on ep (or the next one submitted); what does not fit
// carries over to the next transfer, and an empty vector is a zero-length
// packet. halt(ep) stalls an endpoint until CLEAR_HALT; unplug() fails I/O in
// flight and later with NO_DEVICE, sends the "remove" event and deletes the
// device from sysfs.
//
// Threads: hooks run on umockdev's single worker thread. Keep them short,
// lock what they share with the test, and never call libusb from a hook (its
// ioctl would wait for that same thread). queue_in, halt, unplug and claimed
// are thread-safe (so is queued_in). Don't create or destroy a Testbed while other threads run
// (umockdev calls setenv).
//
// Limits: one configuration; no isochronous transfers; one testbed per libusb
// context. libusb waits in poll() on the usbfs node, which is a regular file
// here, so this library defines poll() and turns an emulated node into an
// eventfd that is readable while a finished transfer waits; that only takes
// effect when the object is linked into the executable itself. It defines
// open() too, for the nodes of devices that are not `readable`.
//
// A device sends what it sends in the pieces queue_in is given: each piece
// completes one transfer, as a short packet ends a transfer on the bus, so a
// record in several pieces reaches the host in several transfers.
#ifndef TAMRIK_TESTS_USB_EMULATED_USB_DEVICE_H
#define TAMRIK_TESTS_USB_EMULATED_USB_DEVICE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace usbemu
{

using Bytes = std::vector<uint8_t>;

struct Endpoint {
    uint8_t address;           // 0x81 = IN 1, 0x02 = OUT 2
    uint8_t attributes = 0x02; // 0x02 bulk, 0x03 interrupt
    uint16_t max_packet = 512;
    uint8_t interval = 0;
};

// Alternate settings 1, 2, ... of an interface.
struct AltSetting {
    uint8_t cls, subclass = 0, protocol = 0;
    std::vector<Endpoint> endpoints;
};

// One interface; its number is its position in DeviceSpec::interfaces. These
// fields describe alternate setting 0.
struct Interface {
    uint8_t cls, subclass = 0, protocol = 0;
    std::vector<Endpoint> endpoints;
    std::string kernel_driver = {}; // non-empty: a driver (e.g. "usblp") is bound
    std::vector<AltSetting> alternates = {};
};

struct DeviceSpec {
    uint16_t vid = 0, pid = 0, bcd_device = 0x0100;
    std::string manufacturer, product, serial; // string indices 1, 2, 3; empty = index 0
    std::vector<Interface> interfaces;         // one configuration, value 1
    uint8_t busnum = 1, devnum = 2;            // -> /dev/bus/usb/001/002
    uint8_t port = 1;                          // sysfs name "<bus>-<port>", e.g. "1-1"
    bool openable = true;   // false: listed, but its device node is missing (open fails)
    bool configured = true; // false: no active configuration (libusb: NOT_FOUND)
    // false: the node is there, but not the user's to open (libusb: ACCESS).
    // Its mode lets nobody in, so that a process without CAP_DAC_OVERRIDE
    // gets EACCES; a process that links this library gets EACCES from its
    // open() as well, root or not.
    bool readable = true;
};

struct ControlSetup {
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
};

// True when the umockdev preload is in effect (umockdev caches the answer).
bool in_mock_environment();

// A umockdev testbed: redirects /sys and /dev for this process.
class Testbed
{
  public:
    Testbed(); // throws std::runtime_error outside the emulated environment
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;
    UMockdevTestbed *get() const
    {
        return tb_;
    }

  private:
    UMockdevTestbed *tb_;
};

class EmulatedUsbDevice
{
  public:
    EmulatedUsbDevice(UMockdevTestbed *testbed, DeviceSpec spec);
    ~EmulatedUsbDevice(); // only after libusb has closed the device
    EmulatedUsbDevice(const EmulatedUsbDevice &) = delete;
    EmulatedUsbDevice &operator=(const EmulatedUsbDevice &) = delete;

    using BulkOutHook = std::function<void(uint8_t ep, const Bytes &data)>;
    using ControlHook =
        std::function<std::optional<Bytes>(const ControlSetup &, const Bytes &out_data)>;
    void on_bulk_out(BulkOutHook hook);
    void on_control(ControlHook hook);

    void queue_in(uint8_t ep, Bytes data);
    size_t queued_in(uint8_t ep) const; // bytes queued on ep that no transfer took yet
    void halt(uint8_t ep);
    void unplug();
    bool claimed(int interface) const;

    const std::string &syspath() const; // /sys/devices/.../usb1/1-1
    const std::string &devnode() const; // /dev/bus/usb/001/002

    struct Impl;

  private:
    std::shared_ptr<Impl> d_;
};

// Re-executes the program with libumockdev-preload.so.0 in LD_PRELOAD unless
// it is there already. Call first thing in main(), before any thread.
void ensure_umockdev_preload(char **argv);

} // namespace usbemu

#endif
