// Scanning through the SANE entry points against the simulated scanner
// behind an emulated USB device: the same job logic over the USB channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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
    Session &open(tamrik_sim::DeviceConfig config = {})
    {
        bed = std::make_unique<usbemu::Testbed>();
        EXPECT_TRUE(usbemu::in_mock_environment());
        model = std::make_unique<tamrik_sim::DeviceModel>(std::move(config));
        usb = std::make_unique<tamrik_sim::UsbTransport>(bed->get(), *model);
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

} // namespace
