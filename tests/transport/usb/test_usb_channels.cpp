/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The USB data channel (bulk) and control channel against emulated devices.
#include "tests/transport/usb/usb_test_support.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "driver/device_claims.h"
#include "transport/default_channel.h"

namespace
{

using namespace usbtest;
using namespace std::chrono_literals;

constexpr uint8_t kIn = 0x81, kOut = 0x02;
const Bytes kLock{'S', 'l', 0, 0, 0, 0, 0, 0};
const Bytes kReply{'s', 0, 0, 0, 0, 0, 0, 0};

// A VK-M1010 as a printer interface held by usblp and a vendor interface with
// one bulk pair.
DeviceSpec vk_m1010(std::string serial)
{
    DeviceSpec s;
    s.vid = 0xF1C4;
    s.pid = 0x2001;
    s.manufacturer = "Velkor";
    s.product = "VK-M1010";
    s.serial = std::move(serial);
    s.interfaces = {
        {7, 1, 2, {{0x01}}, "usblp"},
        {0xFF, 0, 0, {{kIn}, {kOut}}, ""},
    };
    return s;
}

// Remembers what the host sent and answers the lock command on the IN
// endpoint, with `tag` in the reply's second byte.
struct Model {
    std::mutex mu;
    std::vector<Bytes> bulk;
    std::vector<usbemu::ControlSetup> setups;
    std::vector<Bytes> control_data;
    std::optional<Bytes> control_reply; // nullopt: stall

    void attach(EmulatedUsbDevice &dev, uint8_t tag = 0)
    {
        dev.on_bulk_out([this, &dev, tag](uint8_t ep, const Bytes &b) {
            {
                std::lock_guard<std::mutex> lk(mu);
                bulk.push_back(b);
            }
            if (ep == kOut && b == kLock) {
                Bytes r = kReply;
                r[1] = tag;
                dev.queue_in(kIn, r);
            }
        });
        dev.on_control(
            [this](const usbemu::ControlSetup &s, const Bytes &out) -> std::optional<Bytes> {
                std::lock_guard<std::mutex> lk(mu);
                setups.push_back(s);
                control_data.push_back(out);
                return control_reply;
            });
    }
    size_t writes()
    {
        std::lock_guard<std::mutex> lk(mu);
        return bulk.size();
    }
};

VELKOR_Scanner record_for(const std::string &serial, int interface = 1)
{
    VELKOR_Scanner r;
    memset(&r, 0, sizeof r);
    r.vendor_id = 0xF1C4;
    r.product_id = 0x2001;
    r.interface = interface;
    r.endpoint_bulkin = kIn;
    r.endpoint_bulkout = kOut;
    r.type_io = IOTYPE_USB;
    snprintf(r.serial, sizeof r.serial, "%s", serial.c_str());
    snprintf(r.brandName, sizeof r.brandName, "Velkor");
    snprintf(r.modelName, sizeof r.modelName, "VK-M1010");
    return r;
}

class DataChannel : public UsbTest
{
  protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        if (HasFatalFailure())
            return;
        dev_ = &add(vk_m1010("SN0001"));
        model_.attach(*dev_);
    }
    EmulatedUsbDevice *dev_ = nullptr;
    Model model_;
};

// The record discovery made opens the device; a command goes out and its
// answer comes back; the close gives the interface back.
TEST_F(DataChannel, ExchangesACommandOnTheRecordsEndpoints)
{
    Found f;
    f.count = USB_FindScanner(&f.list);
    ASSERT_EQ(f.count, 1);
    take_log();

    ASSERT_TRUE(USB_Open(f.list[0]));
    EXPECT_TRUE(dev_->claimed(1));
    EXPECT_EQ(current_scanner.interface, 1);
    EXPECT_STREQ(current_scanner.deviceURI, "usb://F1C4:2001:SN0001");

    Bytes cmd = kLock, answer(8, 0xEE);
    EXPECT_EQ(USB_Write(cmd.data(), cmd.size(), 1), 8u);
    EXPECT_EQ(USB_Read(answer.data(), answer.size(), 1), 8u);
    EXPECT_EQ(answer, kReply);
    {
        std::lock_guard<std::mutex> lk(model_.mu);
        EXPECT_EQ(model_.bulk, std::vector<Bytes>{kLock});
    }
    USB_Close();
    EXPECT_FALSE(dev_->claimed(1));
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "Run into USB_Open",
                              "Open device OK!",
                              "USB_Open End",
                              "USB_Write success: errorcode=0,actual_size==8,request size=8",
                              "Run into USB_Close",
                              "Close success",
                          }));

    // closed: nothing reaches the device
    EXPECT_EQ(USB_Write(cmd.data(), cmd.size(), 1), 0u);
    EXPECT_EQ(USB_Read(answer.data(), answer.size(), 1), 0u);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"dev_handle is NULL!", "dev_handle is NULL!"}));
    EXPECT_EQ(model_.writes(), 1u);
}

// Bytes that tell their places apart.
Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + i / 251);
    return b;
}

// A record or a block comes in as many transfers as the device likes (on
// the bus each one that ends in a short packet completes early): a read
// goes on until it has the size asked for, within its time-out, also when
// the pieces are further apart than the slices of a job's cancellable
// wait. A time-out with part of it, or a transfer that brings nothing (a
// zero-length packet), fails the read; the packet ends it at once.
TEST_F(DataChannel, AReadGoesOnAcrossShortTransfers)
{
    struct Case {
        const char *name;
        size_t size;                // the read's
        std::vector<size_t> pieces; // what the device sends, a transfer each
        bool zero_length_packet;    // after the pieces
        int gap_ms;                 // between the pieces
        bool cancellable;           // the read watches a job's cancel flag
        bool whole;
        const char *line; // what the read logs, "" for nothing
    };
    const Case cases[] = {
        {"a block in 1000-byte pieces, cut short", 32768, std::vector<size_t>(32, 1000), false, 0,
         false, false, "USB_Read fail: errorcode=-7, actual_size is 32000,request size=32768"},
        {"a block in 1000-byte pieces, to its end", 32768,
         [] {
             std::vector<size_t> p(32, 1000);
             p.push_back(768);
             return p;
         }(),
         false, 0, false, true, ""},
        {"an answer in two pieces", 8, {3, 5}, false, 0, false, true, ""},
        {"pieces 150 ms apart, the wait in slices", 64, {16, 16, 32}, false, 150, true, true, ""},
        {"part of it, then nothing",
         64,
         {16},
         false,
         0,
         false,
         false,
         "USB_Read fail: errorcode=-7, actual_size is 16,request size=64"},
        {"part of it, then a zero-length packet",
         64,
         {16},
         true,
         0,
         false,
         false,
         "USB_Read: the device ended the transfer after 16 of 64 bytes"},
        {"a zero-length packet first",
         8,
         {},
         true,
         0,
         true,
         false,
         "USB_Read: the device ended the transfer after 0 of 8 bytes"},
    };
    const std::atomic<bool> not_cancelled{false};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(USB_Open(record_for("SN0001")));
        tamrik::UsbLink &link = tamrik::DefaultChannel().usb;
        link.cancel = c.cancellable ? &not_cancelled : nullptr;
        const Bytes sent = counting(c.size);
        std::thread device([&] {
            size_t at = 0;
            for (size_t n : c.pieces) {
                if (at > 0 && c.gap_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
                dev_->queue_in(kIn, Bytes(sent.begin() + long(at), sent.begin() + long(at + n)));
                at += n;
            }
            if (c.zero_length_packet)
                dev_->queue_in(kIn, Bytes{});
        });
        take_log();
        Bytes got(c.size, 0);
        const auto t0 = Clock::now();
        const size_t read = USB_Read(got.data(), got.size(), 2);
        const long took = ms_since(t0);
        device.join();
        link.cancel = nullptr;
        EXPECT_EQ(read, c.whole ? c.size : 0u);
        if (c.whole) {
            EXPECT_EQ(got, sent);
        }
        // Only a read that waited for more takes its whole time-out.
        const bool waited_out = !c.whole && !c.zero_length_packet;
        EXPECT_EQ(took >= 1900, waited_out) << took << " ms";
        const std::vector<std::string> log = take_log();
        if (c.line[0] != '\0')
            EXPECT_TRUE(contains(log, c.line)) << ::testing::PrintToString(log);
        else
            EXPECT_EQ(log, std::vector<std::string>{});
        USB_Close();
    }
}

// Time-outs are seconds: 1 waits about a second, 0 waits without limit.
TEST_F(DataChannel, TimeOutsAreSeconds)
{
    ASSERT_TRUE(USB_Open(record_for("SN0001")));
    take_log();
    Bytes buf(8);
    auto t0 = Clock::now();
    EXPECT_EQ(USB_Read(buf.data(), buf.size(), 1), 0u);
    const long waited = ms_since(t0);
    EXPECT_GE(waited, 950);
    EXPECT_LT(waited, 5000);
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "endpoint_bulkin=0x81",
                              "USB_Read fail: errorcode=-7, actual_size is 0,request size=8"}));

    std::thread later([this] {
        std::this_thread::sleep_for(300ms);
        dev_->queue_in(kIn, kReply);
    });
    EXPECT_EQ(USB_Read(buf.data(), buf.size(), 0), 8u);
    later.join();
    EXPECT_EQ(buf, kReply);
}

TEST_F(DataChannel, AStalledWriteGivesNothing)
{
    ASSERT_TRUE(USB_Open(record_for("SN0001")));
    take_log();
    dev_->halt(kOut);
    Bytes cmd = kLock;
    EXPECT_EQ(USB_Write(cmd.data(), cmd.size(), 1), 0u);
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "endpoint_bulkout=0x02",
                              "USB_Write fail: errorcode=-9,actual_size==0,request size=8"}));
}

// Pulled out while a read waits: the read fails at once, not at its time-out,
// and the channel still closes cleanly.
TEST_F(DataChannel, UnpluggedInMidRead)
{
    ASSERT_TRUE(USB_Open(record_for("SN0001")));
    take_log();
    std::thread yank([this] {
        std::this_thread::sleep_for(100ms);
        dev_->unplug();
    });
    Bytes buf(512);
    auto t0 = Clock::now();
    EXPECT_EQ(USB_Read(buf.data(), buf.size(), 10), 0u);
    yank.join();
    EXPECT_LT(ms_since(t0), 3000);
    Bytes cmd = kLock;
    EXPECT_EQ(USB_Write(cmd.data(), cmd.size(), 1), 0u);
    const std::vector<std::string> log = take_log();
    EXPECT_TRUE(contains(log, "USB_Read fail: errorcode=-4, actual_size is 0,request size=512"));
    EXPECT_TRUE(contains(log, "USB_Write fail: errorcode=-4,actual_size==0,request size=8"));
    USB_Close();
    EXPECT_TRUE(contains(take_log(), "Close success"));
}

TEST_F(DataChannel, AnInterfaceHeldByAKernelDriverIsNotOpened)
{
    EXPECT_FALSE(USB_Open(record_for("SN0001", 0))); // usblp holds interface 0
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{
                  "Run into USB_Open", "libusb_claim_interface Get Device Error", "USB_Open End"}));
    Bytes buf(8);
    EXPECT_EQ(USB_Read(buf.data(), buf.size(), 1), 0u);
}

// Opening again without a close gives the first handle's interface back
// before the device is claimed anew.
TEST_F(DataChannel, OpeningAgainWithoutACloseReleasesTheFirstHandle)
{
    ASSERT_TRUE(USB_Open(record_for("SN0001")));
    ASSERT_TRUE(USB_Open(record_for("SN0001")));
    Bytes cmd = kLock, answer(8);
    EXPECT_EQ(USB_Write(cmd.data(), cmd.size(), 1), 8u);
    EXPECT_EQ(USB_Read(answer.data(), answer.size(), 1), 8u);
    USB_Close();
    EXPECT_FALSE(dev_->claimed(1));
}

// A new job's channel inherits nothing from the last one: neither an IN
// endpoint that a failed job left stalled nor the bytes the device sent
// after that job stopped reading (the rest of a page), which the first
// answer would otherwise be read from.
TEST_F(DataChannel, OpensWithoutTheLastJobsStallOrBytes)
{
    const struct {
        const char *left;
        bool stalled;
        std::vector<size_t> stale; // chunks waiting on the IN endpoint
    } cases[] = {
        {"a stalled IN endpoint", true, {}},
        {"the rest of a page", false, {8, 32768, 8, 20000}},
        {"an answer nobody read", false, {8}},
        {"a stall, and bytes before it", true, {8, 1000}},
        {"nothing", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.left);
        for (size_t n : c.stale)
            dev_->queue_in(kIn, Bytes(n, 0x5A));
        if (c.stalled)
            dev_->halt(kIn);
        ASSERT_TRUE(USB_Open(record_for("SN0001")));
        Bytes cmd = kLock, answer(8);
        EXPECT_EQ(USB_Write(cmd.data(), cmd.size(), 1), 8u);
        EXPECT_EQ(USB_Read(answer.data(), answer.size(), 2), 8u);
        EXPECT_EQ(answer, kReply);
        // Only the fresh answer was there: nothing follows it.
        EXPECT_EQ(USB_Read(answer.data(), answer.size(), 1), 0u);
        USB_Close();
    }
}

// Devices of one model are told apart by their names: the serial, and the
// port where the serial does not do (none, one serial on two devices, two
// serials alike in the characters a record keeps). Every name that
// discovery gives opens its own device, and its claim name is its own. A
// record made by hand, without a name, opens the first device of its
// serial; one with a serial no device has opens none.
TEST_F(UsbTest, EachNameOpensItsOwnDevice)
{
    const std::string longer = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
    const struct {
        std::string serial;
        const char *name;
    } devices[] = {
        {"SN-A", "usb://F1C4:2001:SN-A@1-1"},
        {"SN-B", "usb://F1C4:2001:SN-B"},
        {"", "usb://F1C4:2001:@1-3"},
        {"", "usb://F1C4:2001:@1-4"},
        {"SN-A", "usb://F1C4:2001:SN-A@1-5"},
        {longer, "usb://F1C4:2001:0123456789ABCDEFGHIJKLMNOPQRSTU@1-6"},
        {longer.substr(0, 31) + "-2", "usb://F1C4:2001:0123456789ABCDEFGHIJKLMNOPQRSTU@1-7"},
    };
    std::vector<std::unique_ptr<Model>> models;
    for (size_t i = 0; i < std::size(devices); ++i) {
        models.push_back(std::make_unique<Model>());
        models.back()->attach(add(vk_m1010(devices[i].serial)), uint8_t(0xA0 + i));
    }
    Found f;
    f.count = USB_FindScanner(&f.list);
    ASSERT_EQ(f.count, int(std::size(devices)));

    std::set<std::string> names, claims;
    Bytes cmd = kLock, answer(8);
    for (int r = 0; r < f.count; ++r) {
        const VELKOR_Scanner &record = f.list[r];
        SCOPED_TRACE(record.deviceURI);
        names.insert(record.deviceURI);
        claims.insert(tamrik::DeviceClaimName(record));
        size_t i = 0;
        while (i < std::size(devices) && record.deviceURI != std::string(devices[i].name))
            ++i;
        ASSERT_LT(i, std::size(devices)) << "a name nobody gave";
        ASSERT_TRUE(USB_Open(record));
        ASSERT_EQ(USB_Write(cmd.data(), cmd.size(), 1), 8u);
        ASSERT_EQ(USB_Read(answer.data(), answer.size(), 1), 8u);
        EXPECT_EQ(answer[1], 0xA0 + i);
        USB_Close();
    }
    EXPECT_EQ(names.size(), std::size(devices));
    EXPECT_EQ(claims.size(), std::size(devices));

    struct ByHand {
        const char *serial;
        std::set<int> tags; // one of these devices answers; none: nothing opens
    };
    for (const ByHand &k : {ByHand{"SN-B", {0xA1}}, ByHand{"SN-A", {0xA0, 0xA4}},
                            ByHand{"", {0xA2, 0xA3}}, ByHand{"SN-C", {}}}) {
        SCOPED_TRACE(k.serial);
        const bool opened = USB_Open(record_for(k.serial));
        EXPECT_EQ(opened, !k.tags.empty());
        if (opened) {
            ASSERT_EQ(USB_Write(cmd.data(), cmd.size(), 1), 8u);
            ASSERT_EQ(USB_Read(answer.data(), answer.size(), 1), 8u);
            EXPECT_EQ(k.tags.count(answer[1]), 1u) << int(answer[1]);
        }
        USB_Close();
    }
}

// A device this user may not open: the open says so (and what to do), and
// is not taken for a device that is not there.
TEST_F(UsbTest, AnOpenTellsADeviceThisUserMayNotOpen)
{
    DeviceSpec locked = vk_m1010("LOCKED");
    locked.readable = false;
    add(locked);
    Found f;
    f.count = USB_FindScanner(&f.list);
    ASSERT_EQ(f.count, 1);
    take_log();

    tamrik::Channel &channel = tamrik::DefaultChannel();
    EXPECT_FALSE(channel.Open(f.list[0]));
    EXPECT_TRUE(channel.OpenDenied());
    EXPECT_TRUE(USB_AccessDenied(f.list[0]));
    const std::vector<std::string> log = take_log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string &l) {
        return l.rfind("this user may not open the USB device F1C4:2001 at port 1-1", 0) == 0 &&
               l.find("group scanner") != std::string::npos;
    })) << ::testing::PrintToString(log);
    channel.Close();

    EXPECT_FALSE(channel.Open(record_for("ELSEWHERE")));
    EXPECT_FALSE(channel.OpenDenied());
    EXPECT_FALSE(USB_AccessDenied(record_for("ELSEWHERE")));
    channel.Close();
}

// --- control channel ---------------------------------------------------------

class ControlChannel : public UsbTest
{
  protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        if (HasFatalFailure())
            return;
        dev_ = &add(vk_m1010("SN0001"));
        model_.attach(*dev_);
    }
    EmulatedUsbDevice *dev_ = nullptr;
    Model model_;
};

TEST_F(ControlChannel, OpensOnlyTheDeviceWithAllThreeStrings)
{
    struct Case {
        const char *brand, *model, *serial;
        bool opens;
    };
    for (const Case &k :
         {Case{"Velkor", "VK-M1010", "SN0001", true}, Case{"Tamrik", "VK-M1010", "SN0001", false},
          Case{"Velkor", "VK-M1020", "SN0001", false}, Case{"Velkor", "VK-M1010", "SN0002", false},
          Case{"Velkor", "VK-M1010", "", false}}) {
        SCOPED_TRACE(std::string(k.brand) + "/" + k.model + "/" + k.serial);
        VELKOR_Scanner r = record_for(k.serial);
        snprintf(r.brandName, sizeof r.brandName, "%s", k.brand);
        snprintf(r.modelName, sizeof r.modelName, "%s", k.model);
        take_log();
        EXPECT_EQ(USB_DeviceOpen(r), k.opens);
        char buf[4] = {1, 2, 3, 4};
        model_.control_reply = Bytes{9, 9};
        // a closed channel answers 0 and sends nothing
        EXPECT_EQ(USB_ControlRead(buf, sizeof buf, 1), k.opens ? 2 : 0);
        USB_DeviceClose();
        const std::vector<std::string> log = take_log();
        EXPECT_EQ(log.front(), "Run into USB_DeviceOpen.");
        EXPECT_EQ(log.at(1), "cnt=1");
        EXPECT_EQ(contains(log, "Success to open usb device!"), k.opens);
        EXPECT_EQ(log.back(), k.opens ? "USB_DeviceClose" : "dev_handle is NULL!");
    }
    std::lock_guard<std::mutex> lk(model_.mu);
    EXPECT_EQ(model_.setups.size(), 1u);
}

TEST_F(ControlChannel, VendorRequestsCarryTheirSetupAndTheBufferSize)
{
    char closed[2] = {7, 7};
    EXPECT_EQ(USB_ControlWrite(closed, 2, 1), 0);
    EXPECT_EQ(USB_ControlRead(closed, 2, 1), 0);
    ASSERT_TRUE(USB_DeviceOpen(record_for("SN0001")));
    take_log();

    char out[5] = {'h', 'e', 'l', 'l', 'o'};
    model_.control_reply = Bytes{};
    EXPECT_EQ(USB_ControlWrite(out, sizeof out, 1), 5);
    model_.control_reply = Bytes{0x10, 0x20, 0x30};
    char in[8] = {};
    EXPECT_EQ(USB_ControlRead(in, sizeof in, 1), 3);
    EXPECT_EQ(Bytes(in, in + 3), (Bytes{0x10, 0x20, 0x30}));
    {
        std::lock_guard<std::mutex> lk(model_.mu);
        ASSERT_EQ(model_.setups.size(), 2u);
        const usbemu::ControlSetup &w = model_.setups[0], &r = model_.setups[1];
        EXPECT_EQ(std::make_tuple(w.bmRequestType, w.bRequest, w.wValue, w.wIndex, w.wLength),
                  std::make_tuple(0x41, 0x4D, 0x3C2B, 0, 5));
        EXPECT_EQ(model_.control_data[0], (Bytes{'h', 'e', 'l', 'l', 'o'}));
        EXPECT_EQ(std::make_tuple(r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength),
                  std::make_tuple(0xC1, 0, 0, 0, 8));
    }
    EXPECT_EQ(take_log(), std::vector<std::string>{"libusb: control read success:3"});
}

// A stalled write counts as complete and leaves the buffer alone; a stalled
// read and other write errors give the code and clear the first byte.
TEST_F(ControlChannel, StallsAndErrors)
{
    ASSERT_TRUE(USB_DeviceOpen(record_for("SN0001")));
    model_.control_reply = std::nullopt;
    take_log();

    char out[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_EQ(USB_ControlWrite(out, sizeof out, 1), 6);
    EXPECT_EQ(std::string(out, 6), "abcdef");
    char in[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(USB_ControlRead(in, sizeof in, 1), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(in[0], 0);
    EXPECT_EQ(in[1], 'y');
    EXPECT_EQ(take_log(), std::vector<std::string>{"libusb: control read error:-9"});

    dev_->unplug();
    EXPECT_EQ(USB_ControlWrite(out, sizeof out, 1), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(take_log(), std::vector<std::string>{"libusb: control write error:-4"});
}

// Both channels at once, each on its own context.
TEST_F(ControlChannel, WorksBesideTheDataChannel)
{
    ASSERT_TRUE(USB_Open(record_for("SN0001")));
    ASSERT_TRUE(USB_DeviceOpen(record_for("SN0001")));
    model_.control_reply = Bytes{0x42};
    char status[1] = {};
    EXPECT_EQ(USB_ControlRead(status, 1, 1), 1);
    EXPECT_EQ(status[0], 0x42);
    Bytes cmd = kLock, answer(8);
    EXPECT_EQ(USB_Write(cmd.data(), cmd.size(), 1), 8u);
    USB_DeviceClose();
    EXPECT_EQ(USB_Read(answer.data(), answer.size(), 1), 8u);
    EXPECT_EQ(answer, kReply);
}

// --- IEEE 1284 device ID -------------------------------------------------------

struct DeviceIdCase {
    const char *name;
    Bytes reply;      // what the device sends, prefix included
    size_t buf_size;  // the caller's buffer
    std::string text; // the text that must come out
};

std::string id_text(size_t n)
{
    std::string s;
    const std::string pattern = "MFG:Velkor;CMD:PCL,PWG;MDL:VK-M1010;CLS:PRINTER;";
    while (s.size() < n)
        s += pattern;
    s.resize(n);
    return s;
}

Bytes reply(uint8_t hi, uint8_t lo, const std::string &text)
{
    Bytes b(2 + text.size());
    b[0] = hi;
    b[1] = lo;
    std::copy(text.begin(), text.end(), b.begin() + 2);
    return b;
}

std::vector<DeviceIdCase> device_id_cases()
{
    return {
        {"big-endian 64", reply(0x00, 0x40, id_text(64)), 1024, id_text(64)},
        {"too long big-endian, read little-endian", reply(0x40, 0x00, id_text(64)), 1024,
         id_text(64)},
        {"too long both ways: cut to the buffer", reply(0xFF, 0xFF, id_text(1022)), 1024,
         id_text(1022)},
        {"longer than sent: cut to what arrived", reply(0xFF, 0xFF, id_text(100)), 1024,
         id_text(100)},
        {"longer than the buffer, big-endian: cut to the buffer", reply(0x20, 0x00, id_text(8190)),
         1024, id_text(1022)},
        {"little-endian, counting its own two bytes", reply(0x42, 0x00, id_text(64)), 1024,
         id_text(64)},
        {"big-endian, counting its own two bytes", reply(0x00, 0x42, id_text(64)), 1024,
         id_text(64)},
        {"prefix larger than the text", reply(0x00, 0x40, id_text(10)), 1024, id_text(10)},
        {"reply shorter than its prefix", Bytes{0x00}, 1024, ""},
        {"empty reply", Bytes{}, 1024, ""},
        {"a small buffer takes what fits", reply(0x00, 0x40, id_text(64)), 20, id_text(18)},
    };
}

class DeviceId : public ControlChannel, public ::testing::WithParamInterface<DeviceIdCase>
{
};

TEST_P(DeviceId, GivesOnlyWhatTheDeviceSent)
{
    const DeviceIdCase &c = GetParam();
    model_.control_reply = c.reply;
    std::vector<char> buf(c.buf_size, 'x'); // stale bytes must never show through
    take_log();
    ASSERT_TRUE(getUSB1284DeviceId("Velkor", "VK-M1010", "SN0001", buf.data(), buf.size()));
    EXPECT_EQ(std::string(buf.data()), c.text);
    {
        std::lock_guard<std::mutex> lk(model_.mu);
        ASSERT_EQ(model_.setups.size(), 1u);
        const usbemu::ControlSetup &s = model_.setups[0];
        EXPECT_EQ(std::make_tuple(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength),
                  std::make_tuple(0xA1, 0, 1, 0, int(c.buf_size)));
    }
    const std::vector<std::string> log = take_log();
    EXPECT_TRUE(contains(log, c.text));
    EXPECT_EQ(log.back(), "USB_DeviceClose");
    char probe[2];
    EXPECT_EQ(USB_ControlRead(probe, 2, 1), 0) << "the control channel is closed again";
}

INSTANTIATE_TEST_SUITE_P(Usb, DeviceId, ::testing::ValuesIn(device_id_cases()), CaseName());

// Two devices with the same three strings: the name of each reaches its own.
TEST_F(UsbTest, TheDeviceIdOfEachTwinIsItsOwn)
{
    Model first, second;
    first.attach(add(vk_m1010("TWIN")));
    second.attach(add(vk_m1010("TWIN")));
    first.control_reply = reply(0x00, 0x08, "MDL:ONE;");
    second.control_reply = reply(0x00, 0x08, "MDL:TWO;");
    Found f;
    f.count = USB_FindScanner(&f.list);
    ASSERT_EQ(f.count, 2);
    std::map<std::string, std::string> ids;
    for (int i = 0; i < f.count; ++i) {
        char id[64];
        ASSERT_EQ(USB_GetDeviceId(f.list[i], id, sizeof id), 8);
        ids[f.list[i].deviceURI] = id;
    }
    EXPECT_EQ(ids, (std::map<std::string, std::string>{
                       {"usb://F1C4:2001:TWIN@1-1", "MDL:ONE;"},
                       {"usb://F1C4:2001:TWIN@1-2", "MDL:TWO;"},
                   }));
}

TEST_F(ControlChannel, DeviceIdFailures)
{
    char buf[64];
    // no such device: false, and the channel is closed
    memset(buf, 'x', sizeof buf);
    EXPECT_FALSE(getUSB1284DeviceId("Velkor", "VK-M1010", "NOPE", buf, sizeof buf));
    char probe[2];
    EXPECT_EQ(USB_ControlRead(probe, 2, 1), 0);

    // a stalled request: false, first byte cleared, channel closed
    model_.control_reply = std::nullopt;
    take_log();
    EXPECT_FALSE(getUSB1284DeviceId("Velkor", "VK-M1010", "SN0001", buf, sizeof buf));
    EXPECT_EQ(buf[0], 0);
    const std::vector<std::string> log = take_log();
    EXPECT_TRUE(contains(log, "libusb: get device id error:-9"));
    EXPECT_EQ(log.back(), "USB_DeviceClose");
    EXPECT_EQ(USB_ControlRead(probe, 2, 1), 0);

    // no room for the prefix: refused before any request
    model_.control_reply = reply(0x00, 0x04, "ABCD");
    EXPECT_FALSE(getUSB1284DeviceId("Velkor", "VK-M1010", "SN0001", buf, 1));
    std::lock_guard<std::mutex> lk(model_.mu);
    EXPECT_EQ(model_.setups.size(), 1u);
}

} // namespace
