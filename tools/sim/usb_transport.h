/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The simulator behind an emulated USB device: the same DeviceModel, reached
// through libusb bulk transfers on the scanner interface of a device that the
// umockdev test bed (tests/transport/usb/emulated_usb_device.h) makes up.
//
// The device has two interfaces, as the printers do: interface 0, a printer
// interface (class 7) held by usblp, and interface 1, the scanner's vendor
// interface (class 255) with bulk IN 0x81 and bulk OUT 0x02. Commands written
// to 0x02 go to the model; what the model sends is queued on 0x81. The
// printer-class GET_DEVICE_ID request answers the IEEE 1284 device ID.
// A dropped connection is a stall of the IN endpoint, 200 ms after the last
// bytes were queued (the stall stays until the host clears it, which the
// backend does when it opens the channel again). An empty serial leaves the
// serial string out.
#ifndef TAMRIK_SIM_USB_TRANSPORT_H
#define TAMRIK_SIM_USB_TRANSPORT_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/transport/usb/emulated_usb_device.h"
#include "tools/sim/device_model.h"
#include "velkor_types.h"

namespace tamrik_sim
{

struct UsbIdentity {
    uint16_t vid = 0xF2D6;
    uint16_t pid = 0x3004;
    std::string manufacturer = "Tamrik";
    std::string product = "TM-4010f";
    std::string serial = "TM4010F-SIM-0001";
    std::string device_id = "MFG:Tamrik;MDL:TM-4010f;CMD:PCL,PWG;";
    uint8_t devnum = 2;
    uint8_t port = 1;
    // false: this user may not open the device (usbemu::DeviceSpec::readable).
    bool readable = true;
    // Above 0: what the device sends goes out in transfers of at most this
    // many bytes, as a device whose packets end its transfers early.
    size_t piece = 0;
};

class UsbTransport
{
  public:
    static constexpr uint8_t kBulkIn = 0x81;
    static constexpr uint8_t kBulkOut = 0x02;
    static constexpr int kScannerInterface = 1;

    // Adds the device to the test bed. Create it before libusb_init.
    UsbTransport(UMockdevTestbed *testbed, DeviceModel &model, UsbIdentity identity = {});
    // Only after every libusb handle on the device is closed.
    ~UsbTransport();
    UsbTransport(const UsbTransport &) = delete;
    UsbTransport &operator=(const UsbTransport &) = delete;

    // The device record a host uses to open this device's data channel.
    VELKOR_Scanner record() const;
    usbemu::EmulatedUsbDevice &device()
    {
        return *device_;
    }

  private:
    void pump();
    void send(usbemu::Bytes bytes);

    DeviceModel &model_;
    UsbIdentity identity_;
    std::unique_ptr<usbemu::EmulatedUsbDevice> device_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<usbemu::Bytes> inbox_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace tamrik_sim

#endif
