/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Scanning through the SANE entry points against the simulated scanner
// behind an emulated USB device: the same job logic over the USB channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "common/timings.h"
#include "driver/registry.h"
#include "transport/channel.h"
#include "tests/sane_api/cancel_latency.h"
#include "sim/sim_fixture.h"
#include "tests/sane_api/scan_session.h"
#include "tests/transport/usb/emulated_usb_device.h"
#include "tools/sim/usb_transport.h"

namespace
{

using scantest::command_letters;
using scantest::ExpectChart;
using scantest::Page;
using scantest::Request;
using scantest::Session;

class ScanOverUsb : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_BACKEND();
    }
    // Lifetimes: test bed, then the model and its device, then libusb
    // (inside the backend's open).
    Session &open(tamrik_sim::DeviceConfig config = {}, tamrik_sim::UsbIdentity id = {})
    {
        bed = std::make_unique<usbemu::Testbed>();
        EXPECT_TRUE(usbemu::in_mock_environment());
        model = std::make_unique<tamrik_sim::DeviceModel>(std::move(config));
        usb = std::make_unique<tamrik_sim::UsbTransport>(bed->get(), *model, id);
        VELKOR_Scanner record = usb->record();
        snprintf(record.deviceURI, sizeof record.deviceURI, "usb://F2D6:3004:%s", record.serial);
        record.isSupportADF = true;
        session = std::make_unique<Session>(record);
        return *session;
    }
    void TearDown() override
    {
        session.reset();
        Device_ControlClose();
        usb.reset();
        model.reset();
        bed.reset();
    }

    std::unique_ptr<usbemu::Testbed> bed;
    std::unique_ptr<tamrik_sim::DeviceModel> model;
    std::unique_ptr<tamrik_sim::UsbTransport> usb;
    std::unique_ptr<Session> session;
};

TEST_F(ScanOverUsb, AFlatbedPageInEveryMode)
{
    Session &s = open();
    for (const char *mode : {"Color", "Gray", "Black & White"}) {
        s.set({"Flatbed", mode, 150, {0, 0, 50, 40}});
        const Page page = s.scan(7000);
        ASSERT_EQ(page.end, SANE_STATUS_EOF) << mode;
        ExpectChart(page, mode);
    }
    EXPECT_EQ(command_letters(*model), "liuliuliu");
}

// A USB printer and a network printer scan at once from two threads of one
// process, each page byte for byte what its printer gives alone.
TEST_F(ScanOverUsb, AndANetworkPrinterAtTheSameTime)
{
    tamrik_sim::DeviceConfig paced;
    paced.pace_ms = 2;
    paced.block_size = 4096;
    Session &s = open(paced);
    SimulatedScanner net(paced);
    VELKOR_Scanner record = net.record;
    snprintf(record.deviceURI, sizeof record.deviceURI, "socket://127.0.0.1");
    Session other(record);
    const Request ask_usb{"Flatbed", "Gray", 150, {10, 20, 120, 90}};
    const Request ask_net{"Flatbed", "Color", 100, {0, 0, 80, 60}};
    s.set(ask_usb);
    other.set(ask_net);
    const Page alone_usb = s.scan(32768);
    const Page alone_net = other.scan(32768);
    ASSERT_EQ(alone_usb.end, SANE_STATUS_EOF);
    ASSERT_EQ(alone_net.end, SANE_STATUS_EOF);

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Page page_net;
        std::thread network([&] { page_net = other.scan(4096); });
        const Page page_usb = s.scan(8192);
        network.join();
        ASSERT_EQ(page_usb.end, SANE_STATUS_EOF);
        ASSERT_EQ(page_net.end, SANE_STATUS_EOF);
        EXPECT_TRUE(page_usb.bytes == alone_usb.bytes) << "the USB page";
        EXPECT_TRUE(page_net.bytes == alone_net.bytes) << "the network page";
    }
    EXPECT_EQ(command_letters(*model), "liuliuliuliu");
    EXPECT_EQ(command_letters(net.model), "liuliuliuliu");
}

TEST_F(ScanOverUsb, AFeederBatchEndsWithNoDocuments)
{
    tamrik_sim::DeviceConfig config;
    config.sheets = 2;
    Session &s = open(config);
    s.set({"Automatic Document Feeder", "Gray", 100, {0, 0, 130, 130}});
    for (int sheet = 1; sheet <= 2; ++sheet) {
        const Page page = s.scan();
        ASSERT_EQ(page.end, SANE_STATUS_EOF) << "sheet " << sheet;
        ExpectChart(page, "sheet");
    }
    EXPECT_EQ(s.start(), SANE_STATUS_NO_DOCS);
    EXPECT_EQ(command_letters(*model), "lfiifu");
}

// A cancel from another thread while the page is on its way: the call that
// runs (the start, or a read once the first lines are in) answers
// CANCELLED, and the job's reader aborts the page and unlocks.
TEST_F(ScanOverUsb, ACancelFromAnotherThreadEndsAPageOnItsWay)
{
    tamrik_sim::DeviceConfig config;
    config.block_size = 4096;
    config.faults.push_back({tamrik_sim::FaultKind::Silence, 1, 2, 2});
    Session &s = open(config);
    s.set({"Flatbed", "Color", 100, {0, 0, 60, 50}});

    std::thread canceller([&] {
        while (model->pages_started() < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sane_tamrik_cancel(s.handle);
    });
    const SANE_Status status = s.scan_to_end();
    canceller.join();
    EXPECT_EQ(status, SANE_STATUS_CANCELLED);
    ASSERT_TRUE(scantest::JobEnds());
    EXPECT_EQ(command_letters(*model), "liau");
    EXPECT_FALSE(model->locked());
    const Page page = s.scan();
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    ExpectChart(page, "after the cancel");
}

// How fast a cancel acts in each phase of a job over USB (the table of
// cancel_latency.h; test_scan_stream has the same over the network).
class CancelOverUsb : public ScanOverUsb, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(CancelOverUsb, WithinHalfASecondInEveryPhase)
{
    const scantest::LatencyPhase phase = scantest::LatencyPhases()[GetParam()];
    SCOPED_TRACE(phase.name);
    scantest::DeviceTiming timing;
    Session &s = open(phase.config);
    scantest::PrintLatency("usb", phase.name, scantest::MeasureCancel(phase, s, *model));
}

INSTANTIATE_TEST_SUITE_P(Phase, CancelOverUsb,
                         ::testing::Range(size_t(0), scantest::LatencyPhases().size()));

// A device that sends each record and block in 1000-byte transfers, as one
// whose packets end its transfers early: the pages come whole.
TEST_F(ScanOverUsb, ADeviceThatSendsInShortTransfers)
{
    tamrik_sim::UsbIdentity id;
    id.piece = 1000;
    Session &s = open({}, id);
    for (const char *mode : {"Color", "Black & White"}) {
        s.set({"Flatbed", mode, 300, {0, 0, 60, 50}});
        const Page page = s.scan();
        ASSERT_EQ(page.end, SANE_STATUS_EOF) << mode;
        ExpectChart(page, mode);
    }
}

// Printers that a serial does not tell apart (one serial on two, one
// without any) each scan by the name a listing gives them, the ids of the
// name in either case: the pages go to the printer named, the others hear
// nothing.
TEST_F(ScanOverUsb, EachNameScansOnItsOwnPrinter)
{
    bed = std::make_unique<usbemu::Testbed>();
    const char *serials[] = {"TWIN", "TWIN", ""};
    std::vector<std::unique_ptr<tamrik_sim::DeviceModel>> models;
    std::vector<std::unique_ptr<tamrik_sim::UsbTransport>> printers;
    for (size_t i = 0; i < std::size(serials); ++i) {
        tamrik_sim::UsbIdentity id;
        id.serial = serials[i];
        id.devnum = uint8_t(2 + i);
        id.port = uint8_t(1 + i);
        models.push_back(std::make_unique<tamrik_sim::DeviceModel>());
        printers.push_back(
            std::make_unique<tamrik_sim::UsbTransport>(bed->get(), *models.back(), id));
    }
    const char *names[] = {"usb://F2D6:3004:TWIN@1-1", "usb://f2d6:3004:TWIN@1-2",
                           "usb://F2D6:3004:@1-3"};
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        const VELKOR_Scanner *record = nullptr;
        ASSERT_EQ(tamrik::LookUpDevice(names[i], &record), SCAN_STATUS_GOOD);
        Session s(*record);
        s.set({"Flatbed", "Gray", 100, {0, 0, 40, 30}});
        const Page page = s.scan();
        ASSERT_EQ(page.end, SANE_STATUS_EOF);
        ExpectChart(page, names[i]);
        ASSERT_TRUE(scantest::JobEnds());
        for (size_t m = 0; m < models.size(); ++m)
            EXPECT_EQ(command_letters(*models[m]), m == i ? "liu" : "") << "printer " << m;
        for (auto &m : models)
            m->clear_record();
    }
    printers.clear();
    models.clear();
}

// A printer this user may not open is listed; its start says so, and the
// trace says what to do.
TEST_F(ScanOverUsb, APrinterThisUserMayNotOpenSaysAccessDenied)
{
    bed = std::make_unique<usbemu::Testbed>();
    model = std::make_unique<tamrik_sim::DeviceModel>();
    tamrik_sim::UsbIdentity id;
    id.serial = "LOCKED-0001";
    id.readable = false;
    usb = std::make_unique<tamrik_sim::UsbTransport>(bed->get(), *model, id);
    const VELKOR_Scanner *record = nullptr;
    ASSERT_EQ(tamrik::LookUpDevice("usb://F2D6:3004:LOCKED-0001", &record), SCAN_STATUS_GOOD);
    session = std::make_unique<Session>(*record);
    session->set({"Flatbed", "Gray", 100, {0, 0, 40, 30}});
    EXPECT_EQ(session->start(), SANE_STATUS_ACCESS_DENIED);
    ASSERT_TRUE(scantest::JobEnds());
    const std::string trace = session->trace();
    EXPECT_NE(trace.find("this user may not open the USB device F2D6:3004"), std::string::npos);
    EXPECT_NE(trace.find("group scanner"), std::string::npos) << trace;
    EXPECT_EQ(command_letters(*model), "");
}

// A printer that falls silent in mid-page: the front end hears of it at the
// read's time-out and a moment more, and the next start goes to the device
// at once, without waiting for the old job. The device comes back just
// after: the late answers to the old job's abort and unlock are dropped and
// the next page comes whole.
TEST_F(ScanOverUsb, ASilentPrinterFailsAtTheTimeOutAndTheNextStartGoesAtOnce)
{
    const int page_s = 10; // the scan tests' read time-out (scan_session.h)
    tamrik_sim::DeviceConfig config;
    config.block_size = 4096;
    config.faults.push_back({tamrik_sim::FaultKind::Silence, 1, 2, page_s + 3});
    Session &s = open(config);
    s.set({"Flatbed", "Gray", 100, {0, 0, 60, 50}});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.scan_to_end(), SANE_STATUS_IO_ERROR);
    const auto failed = std::chrono::steady_clock::now();
    const double failed_s = std::chrono::duration<double>(failed - t0).count();
    EXPECT_LT(failed_s, page_s + 2 * tamrik::Timing().silent_answer_s + 1.0);
    EXPECT_EQ(command_letters(*model), "liau");

    std::thread next([&] {
        const Page page = s.scan();
        ASSERT_EQ(page.end, SANE_STATUS_EOF);
        ExpectChart(page, "after the silence");
    });
    while (scantest::count(*model, VELKOR_CMD_LOCK) < 2 &&
           std::chrono::steady_clock::now() - failed < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double lock_after_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - failed).count();
    next.join();
    EXPECT_LT(lock_after_s, 0.5) << "the next start waited for the old job";
    EXPECT_TRUE(scantest::JobEnds());
    EXPECT_FALSE(model->locked());
}

} // namespace
