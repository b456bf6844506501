/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "tools/sim/usb_transport.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>

namespace tamrik_sim
{

namespace
{

constexpr uint8_t kPrinterClassIn = 0xA1; // class request, device to host, interface
constexpr uint8_t kGetDeviceId = 0x00;
constexpr std::chrono::milliseconds kDropDelay(200);
// What the device holds for the host before it waits: a device's buffer is
// not endless, and a host that stopped reading must not make it so.
constexpr size_t kInFifoBytes = 256 * 1024;

usbemu::DeviceSpec spec_of(const UsbIdentity &id)
{
    usbemu::DeviceSpec s;
    s.vid = id.vid;
    s.pid = id.pid;
    s.manufacturer = id.manufacturer;
    s.product = id.product;
    s.serial = id.serial;
    s.devnum = id.devnum;
    s.port = id.port;
    s.readable = id.readable;
    s.interfaces = {
        {7, 1, 2, {{0x01}}, "usblp"},
        {0xFF, 0, 0, {{UsbTransport::kBulkIn}, {UsbTransport::kBulkOut}}, ""},
    };
    return s;
}

} // namespace

UsbTransport::UsbTransport(UMockdevTestbed *testbed, DeviceModel &model, UsbIdentity identity)
    : model_(model), identity_(std::move(identity)),
      device_(std::make_unique<usbemu::EmulatedUsbDevice>(testbed, spec_of(identity_)))
{
    // Hooks run on the test bed's worker thread: hand the bytes over and
    // return at once.
    device_->on_bulk_out([this](uint8_t ep, const usbemu::Bytes &data) {
        if (ep != kBulkOut)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.push_back(data);
        wake_.notify_one();
    });
    const std::string device_id = identity_.device_id;
    device_->on_control([device_id](const usbemu::ControlSetup &s,
                                    const usbemu::Bytes &) -> std::optional<usbemu::Bytes> {
        if (s.bmRequestType != kPrinterClassIn || s.bRequest != kGetDeviceId)
            return std::nullopt;
        // Two length bytes, big-endian and counting themselves, then the text.
        const size_t len = device_id.size() + 2;
        usbemu::Bytes out{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        out.insert(out.end(), device_id.begin(), device_id.end());
        return out;
    });
    thread_ = std::thread([this] { pump(); });
}

UsbTransport::~UsbTransport()
{
    stop_ = true;
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

VELKOR_Scanner UsbTransport::record() const
{
    VELKOR_Scanner r;
    memset(&r, 0, sizeof r);
    snprintf(r.brandName, sizeof r.brandName, "%s", identity_.manufacturer.c_str());
    snprintf(r.modelName, sizeof r.modelName, "%s", identity_.product.c_str());
    snprintf(r.serial, sizeof r.serial, "%s", identity_.serial.c_str());
    r.vendor_id = identity_.vid;
    r.product_id = identity_.pid;
    r.interface = kScannerInterface;
    r.endpoint_bulkin = kBulkIn;
    r.endpoint_bulkout = kBulkOut;
    r.type_io = IOTYPE_USB;
    return r;
}

void UsbTransport::pump()
{
    // The host's channel is open while it holds the scanner interface.
    bool claimed = false;
    auto watch_claim = [&] {
        const bool now = device_->claimed(kScannerInterface);
        if (now != claimed)
            model_.note(now ? "open" : "close");
        claimed = now;
    };
    auto take_input = [&](std::chrono::milliseconds wait) {
        std::deque<usbemu::Bytes> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, wait, [this] { return stop_.load() || !inbox_.empty(); });
            batch.swap(inbox_);
        }
        // Commands arrive on a claimed interface: one that was claimed and
        // released between two looks is still seen open first.
        if (!batch.empty() && !claimed) {
            model_.note("open");
            claimed = true;
        }
        for (const auto &b : batch)
            model_.host_bytes(b.data(), b.size());
        watch_claim();
    };

    while (!stop_) {
        take_input(std::chrono::milliseconds(0));
        std::optional<Output> out = model_.next_output();
        if (!out) {
            take_input(std::chrono::milliseconds(20));
            continue;
        }
        switch (out->kind) {
        case Output::Send:
            while (!stop_ && device_->queued_in(kBulkIn) > kInFifoBytes)
                take_input(std::chrono::milliseconds(5));
            send(std::move(out->bytes));
            break;
        case Output::Pause: {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(out->pause_ms);
            while (!stop_ && std::chrono::steady_clock::now() < until)
                take_input(std::chrono::milliseconds(20));
            break;
        }
        case Output::Drop:
            // What was queued before still reaches the host; then the line
            // is marked dropped and the IN pipe stalls, in that order, so
            // that a host that sees the stall finds the device's lock gone.
            std::this_thread::sleep_for(kDropDelay);
            model_.disconnected();
            device_->halt(kBulkIn);
            break;
        }
    }
}

void UsbTransport::send(usbemu::Bytes bytes)
{
    const size_t piece = identity_.piece;
    if (piece == 0 || bytes.size() <= piece) {
        device_->queue_in(kBulkIn, std::move(bytes));
        return;
    }
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        device_->queue_in(kBulkIn,
                          usbemu::Bytes(bytes.begin() + long(at), bytes.begin() + long(at + n)));
    }
}

} // namespace tamrik_sim
