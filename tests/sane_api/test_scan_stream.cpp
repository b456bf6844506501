/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The page as a stream, through the SANE entry points against the simulated
// scanner on a loopback port: lines reach the front end while the device
// still sends, non-blocking reads and the select descriptor, how fast a
// cancel acts in every phase, two handles of one process, and the streamed
// page against the whole-page path at every resolution.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/page_decode.h"
#include "image/page_prepare.h"
#include "sane_api/client.h"
#include "sane_api/scan.h"
#include "sim/sim_fixture.h"
#include "tests/sane_api/cancel_latency.h"
#include "tests/sane_api/scan_session.h"
#include "tools/sim/test_chart.h"

namespace
{

using scantest::command_letters;
using scantest::ExpectChart;
using scantest::Page;
using scantest::Request;
using scantest::Session;

constexpr const char *kFeeder = "Automatic Document Feeder";

// A simulated scanner on a loopback port, a handle on it, and the data
// blocks the device has sent so far.
struct Printer {
    explicit Printer(tamrik_sim::DeviceConfig config = {})
    {
        config.events = [this](const std::string &line) {
            if (line.find(" block ") != std::string::npos || line.rfind("block ", 0) == 0)
                ++blocks;
        };
        sim = std::make_unique<SimulatedScanner>(std::move(config));
        VELKOR_Scanner record = sim->record;
        snprintf(record.deviceURI, sizeof record.deviceURI, "socket://127.0.0.1");
        session = std::make_unique<Session>(record);
    }
    ~Printer()
    {
        session.reset();
        sim.reset();
    }
    tamrik_sim::DeviceModel &model()
    {
        return sim->model;
    }

    std::atomic<int> blocks{0};
    std::unique_ptr<SimulatedScanner> sim;
    std::unique_ptr<Session> session;
};

class StreamedScan : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_BACKEND();
    }
};

tamrik_sim::DeviceConfig Paced(unsigned pace_ms, size_t block_size = 4096)
{
    tamrik_sim::DeviceConfig c;
    c.pace_ms = pace_ms;
    c.block_size = block_size;
    return c;
}

const Request kPacedPage{"Flatbed", "Gray", 300, {0, 0, 100, 100}};

// --- lines while the page arrives --------------------------------------------

TEST_F(StreamedScan, LinesReachTheFrontEndWhileThePageArrives)
{
    Printer p(Paced(40));
    Session &s = *p.session;
    s.set(kPacedPage);
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    const SANE_Parameters params = s.params();
    EXPECT_EQ(params.pixels_per_line, 1181);
    EXPECT_EQ(params.lines, 1181);

    std::vector<SANE_Byte> buf(65536);
    SANE_Int length = 0;
    ASSERT_EQ(sane_tamrik_read(s.handle, buf.data(), SANE_Int(buf.size()), &length),
              SANE_STATUS_GOOD);
    ASSERT_GT(length, 0);
    const int blocks_at_first_line = p.blocks.load();
    Page page;
    page.params = params;
    page.bytes.assign(buf.begin(), buf.begin() + length);
    const Page rest = s.read_page(65536, false);
    page.end = rest.end;
    page.bytes.insert(page.bytes.end(), rest.bytes.begin(), rest.bytes.end());
    const int blocks_in_all = p.blocks.load();

    printf("first line read after %d of %d blocks\n", blocks_at_first_line, blocks_in_all);
    EXPECT_LT(blocks_at_first_line, 10);
    EXPECT_GT(blocks_in_all, 20);
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    ExpectChart(page, "the paced page");
}

// --- non-blocking reads, the select descriptor ------------------------------

// Readable now (or within wait_ms)?
bool Readable(int fd, int wait_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST_F(StreamedScan, NonBlockingReadsAndTheSelectDescriptor)
{
    Printer p(Paced(20));
    Session &s = *p.session;
    s.set(kPacedPage);
    const Page whole = s.scan();
    ASSERT_EQ(whole.end, SANE_STATUS_EOF);

    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_tamrik_set_io_mode(s.handle, SANE_TRUE), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    ASSERT_EQ(sane_tamrik_get_select_fd(s.handle, &fd), SANE_STATUS_GOOD);
    ASSERT_GE(fd, 0);

    std::vector<uint8_t> bytes;
    int empty_reads = 0, not_readable_then_empty = 0;
    SANE_Status status = SANE_STATUS_GOOD;
    std::vector<SANE_Byte> buf(8192);
    while (status == SANE_STATUS_GOOD) {
        const bool readable = Readable(fd, 0);
        SANE_Int length = -1;
        status = sane_tamrik_read(s.handle, buf.data(), SANE_Int(buf.size()), &length);
        if (status != SANE_STATUS_GOOD)
            break;
        if (length == 0) {
            ++empty_reads;
            // Only the front end takes lines: a descriptor that said
            // readable had lines waiting.
            EXPECT_FALSE(readable) << "readable, but nothing to read";
            if (!readable)
                ++not_readable_then_empty;
            // Level-triggered: it becomes readable once lines are ready.
            ASSERT_TRUE(Readable(fd, 5000)) << "nothing became ready";
        } else {
            bytes.insert(bytes.end(), buf.begin(), buf.begin() + length);
        }
    }
    EXPECT_EQ(status, SANE_STATUS_EOF);
    EXPECT_TRUE(bytes == whole.bytes);
    EXPECT_GT(empty_reads, 0) << "a paced page must leave reads with nothing ready";
    EXPECT_GT(not_readable_then_empty, 0);
    EXPECT_TRUE(Readable(fd, 0)) << "the page's end keeps it readable";

    // Each start begins in blocking mode. A cancel makes the descriptor
    // readable and the read answers CANCELLED.
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_tamrik_set_io_mode(s.handle, SANE_TRUE), SANE_STATUS_GOOD);
    SANE_Int length = 0;
    while (sane_tamrik_read(s.handle, buf.data(), SANE_Int(buf.size()), &length) ==
               SANE_STATUS_GOOD &&
           length > 0) {
    }
    s.cancel();
    EXPECT_TRUE(Readable(fd, 0));
    EXPECT_EQ(sane_tamrik_read(s.handle, buf.data(), SANE_Int(buf.size()), &length),
              SANE_STATUS_CANCELLED);
    ASSERT_TRUE(scantest::JobEnds());
    // Outside a scan there is no mode to set and no descriptor; the next
    // start reads in blocking mode.
    EXPECT_EQ(sane_tamrik_set_io_mode(s.handle, SANE_FALSE), SANE_STATUS_INVAL);
    EXPECT_EQ(sane_tamrik_get_select_fd(s.handle, &fd), SANE_STATUS_INVAL);
    const Page again = s.scan(8192);
    EXPECT_EQ(again.end, SANE_STATUS_EOF);
    EXPECT_TRUE(again.bytes == whole.bytes);
}

// --- cancel, phase by phase -----------------------------------------------------

class CancelOverTcp : public StreamedScan, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(CancelOverTcp, WithinHalfASecondInEveryPhase)
{
    const scantest::LatencyPhase phase = scantest::LatencyPhases()[GetParam()];
    SCOPED_TRACE(phase.name);
    scantest::DeviceTiming timing;
    Printer p(phase.config);
    scantest::PrintLatency("tcp", phase.name,
                           scantest::MeasureCancel(phase, *p.session, p.model()));
    // After a cancel the next start works at once (a device still busy
    // stays busy).
    if (phase.config.busy_locks == 0) {
        p.model().set_sheets(2);
        EXPECT_EQ(p.session->scan().end, SANE_STATUS_EOF);
    }
}

INSTANTIATE_TEST_SUITE_P(Phase, CancelOverTcp,
                         ::testing::Range(size_t(0), scantest::LatencyPhases().size()));

// --- two handles of one process ----------------------------------------------

// Two handles on one printer: while the first one's job holds the device,
// the second one's start answers DEVICE_BUSY and touches no device, and the
// first job goes on as if nothing had happened.
TEST_F(StreamedScan, ASecondHandleOnTheSamePrinterGetsDeviceBusy)
{
    tamrik_sim::DeviceConfig feeder;
    feeder.sheets = 3;
    Printer a(feeder);
    Session b(a.sim->record);
    a.session->set({kFeeder, "Gray", 100, {0, 0, 150, 150}});
    b.set({"Flatbed", "Color", 100, {0, 0, 40, 30}});

    for (int sheet = 1; sheet <= 3; ++sheet) {
        SCOPED_TRACE("sheet " + std::to_string(sheet));
        ASSERT_EQ(a.session->start(), SANE_STATUS_GOOD);
        // B asks between A's start and its reads, and after them. The job
        // holds the device for certain while sheets are left after this
        // one; with the last sheet the reader may end the job (and free the
        // device) before A has read a line, so B does not ask then.
        const bool held = sheet < 3;
        if (held) {
            EXPECT_EQ(b.start(), SANE_STATUS_DEVICE_BUSY);
        }
        const Page page = a.session->read_page(65536);
        ASSERT_EQ(page.end, SANE_STATUS_EOF);
        EXPECT_EQ(page.params.pixels_per_line, 590);
        ExpectChart(page, "A's sheet");
        if (held) {
            EXPECT_EQ(b.start(), SANE_STATUS_DEVICE_BUSY);
        }
    }
    EXPECT_EQ(a.session->start(), SANE_STATUS_NO_DOCS);
    EXPECT_EQ(command_letters(a.model()), "lfiiifu");
    // A's job is over: B scans on the same printer.
    const Page page = b.scan();
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    EXPECT_EQ(page.params.pixels_per_line, 157);
    ExpectChart(page, "B's page");
    EXPECT_EQ(command_letters(a.model()), "lfiiifuliu");
}

// Two handles on two printers, read at the same time from two threads:
// each page is byte for byte what its own printer gives when it scans
// alone, round after round, and neither job waits for the other.
TEST_F(StreamedScan, TwoPrintersScanAtOnceEachItsOwnPage)
{
    Printer a(Paced(2)), b(Paced(3));
    const Request ask_a{"Flatbed", "Gray", 150, {10, 20, 120, 90}};
    const Request ask_b{"Flatbed", "Color", 100, {0, 0, 80, 60}};
    a.session->set(ask_a);
    b.session->set(ask_b);
    const Page alone_a = a.session->scan(32768);
    const Page alone_b = b.session->scan(32768);
    ASSERT_EQ(alone_a.end, SANE_STATUS_EOF);
    ASSERT_EQ(alone_b.end, SANE_STATUS_EOF);
    ASSERT_NE(alone_a.bytes, alone_b.bytes);

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Page page_a, page_b;
        std::thread other([&] { page_b = b.session->scan(4096); });
        page_a = a.session->scan(8192);
        other.join();
        ASSERT_EQ(page_a.end, SANE_STATUS_EOF);
        ASSERT_EQ(page_b.end, SANE_STATUS_EOF);
        EXPECT_TRUE(page_a.bytes == alone_a.bytes) << "A's page is not A's";
        EXPECT_TRUE(page_b.bytes == alone_b.bytes) << "B's page is not B's";
    }
    // One job, one lock and one unlock per page on each printer.
    EXPECT_EQ(command_letters(a.model()), "liuliuliuliu");
    EXPECT_EQ(command_letters(b.model()), "liuliuliuliu");
}

// --- a job and the process around it --------------------------------------------

// A child made by fork while the parent's job runs (saned and other servers
// fork): the child's close and exit return at once, without waiting for
// the parent's threads, and the parent's page goes on as if nothing had
// happened.
TEST_F(StreamedScan, AForkedChildLetsTheParentsJobGoAtOnce)
{
    Printer p(Paced(20));
    Session &s = *p.session;
    s.set(kPacedPage);
    const Page whole = s.scan();
    ASSERT_EQ(whole.end, SANE_STATUS_EOF);

    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> buf(4096);
    SANE_Int length = 0;
    ASSERT_EQ(sane_tamrik_read(s.handle, buf.data(), SANE_Int(buf.size()), &length),
              SANE_STATUS_GOOD);
    std::vector<uint8_t> bytes(buf.begin(), buf.begin() + length);

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A hang ends the child, and the parent sees the signal.
        alarm(10);
        const auto t0 = std::chrono::steady_clock::now();
        sane_tamrik_close(s.handle);
        sane_tamrik_exit();
        const auto took = std::chrono::steady_clock::now() - t0;
        _exit(took < std::chrono::seconds(1) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's close and exit: " << (WIFEXITED(status) ? "exit " : "signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));

    const Page rest = s.read_page(4096, false);
    EXPECT_EQ(rest.end, SANE_STATUS_EOF);
    bytes.insert(bytes.end(), rest.bytes.begin(), rest.bytes.end());
    EXPECT_TRUE(bytes == whole.bytes);
}

// A cancel in mid-page cuts the page's data short on purpose: the front
// end's terminal hears nothing of it.
TEST_F(StreamedScan, ACancelInMidPageLeavesTheTerminalSilent)
{
    Printer p(Paced(20));
    Session &s = *p.session;
    s.set(kPacedPage);
    FdCapture stderr_text(stderr);
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> buf(4096);
    SANE_Int length = 0;
    ASSERT_EQ(sane_tamrik_read(s.handle, buf.data(), SANE_Int(buf.size()), &length),
              SANE_STATUS_GOOD);
    s.cancel();
    EXPECT_EQ(sane_tamrik_read(s.handle, buf.data(), SANE_Int(buf.size()), &length),
              SANE_STATUS_CANCELLED);
    ASSERT_TRUE(scantest::JobEnds());
    EXPECT_EQ(stderr_text.text(), "");
}

// The end of a flatbed job says nothing of the feeder: a feeder start after
// a flatbed page begins a job of its own.
TEST_F(StreamedScan, AFeederStartAfterAFlatbedPageBeginsAJob)
{
    tamrik_sim::DeviceConfig config;
    config.sheets = 1;
    Printer p(config);
    Session &s = *p.session;
    s.set({"Flatbed", "Gray", 100, {0, 0, 130, 130}});
    ASSERT_EQ(s.scan().end, SANE_STATUS_EOF);
    s.set({kFeeder, "Gray", 100, {0, 0, 130, 130}});
    const Page sheet = s.scan();
    ASSERT_EQ(sheet.end, SANE_STATUS_EOF);
    ExpectChart(sheet, "the sheet");
    EXPECT_EQ(s.start(), SANE_STATUS_NO_DOCS);
    EXPECT_EQ(command_letters(p.model()), "liulfifu");
}

// --- the streamed page against the whole-page path -----------------------------

struct EveryResolution {
    int dpi;
    const char *mode;
};

class StreamEqualsWholePage : public StreamedScan,
                              public ::testing::WithParamInterface<EveryResolution>
{
};

// The device's page decoded whole and scaled whole, as a start did before the
// page streamed, with each row twice for a page of 1200 x 600 dpi.
std::vector<uint8_t> WholePagePath(const Bytes &jpeg, unsigned requested, unsigned x_dpi,
                                   unsigned y_dpi)
{
    FILE *file = fmemopen(const_cast<uint8_t *>(jpeg.data()), jpeg.size(), "rb");
    if (file == nullptr)
        return {};
    VELKOR_IMAGE_RAW image{};
    const SCAN_Status decoded = tamrik::DecodePageFile(file, UINT32_MAX, UINT32_MAX, &image);
    fclose(file);
    if (decoded != SCAN_STATUS_GOOD)
        return {};
    imageproc::Page page;
    page.block.reset(image.img_data);
    page.width = image.img_width;
    page.height = image.img_height;
    page.channels = image.img_channel;
    if (imageproc::ScaleToResolution(requested, x_dpi, &page) != SCAN_STATUS_GOOD)
        return {};
    const size_t pitch = size_t(page.width) * page.channels;
    const int copies = x_dpi == 1200 && y_dpi == 600 ? 2 : 1;
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < page.height; ++y)
        for (int c = 0; c < copies; ++c)
            out.insert(out.end(), page.block.get() + y * pitch, page.block.get() + (y + 1) * pitch);
    return out;
}

TEST_P(StreamEqualsWholePage, BitForBit)
{
    const EveryResolution &c = GetParam();
    // 75 and 150 dpi are offered to simple-scan alone.
    const std::string program = gApplicationName;
    if (c.dpi == 75 || c.dpi == 150)
        tamrik::RecogniseClientName("simple-scan");
    Printer p;
    Session &s = *p.session;
    s.set({"Flatbed", c.mode, c.dpi, {0, 0, 60, 40}});
    tamrik::RecogniseClientName(program.c_str());
    const unsigned x_dpi = c.dpi <= 300 ? 300 : c.dpi <= 600 ? 600 : 1200;
    const unsigned y_dpi = x_dpi == 1200 ? 600 : x_dpi;
    const int width = int(60 * x_dpi / 25.4), height = int(40 * y_dpi / 25.4);
    const int channels = strcmp(c.mode, "Color") == 0 ? 3 : 1;
    const Bytes jpeg =
        tamrik_sim::EncodeChartJpeg(width, height, channels, int(x_dpi), int(y_dpi), 90);
    p.model().set_next_page(jpeg);

    const Page page = s.scan();
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    const std::vector<uint8_t> expected = WholePagePath(jpeg, unsigned(c.dpi), x_dpi, y_dpi);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(page.bytes.size(), expected.size());
    EXPECT_TRUE(page.bytes == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Resolution, StreamEqualsWholePage,
    ::testing::Values(EveryResolution{75, "Gray"}, EveryResolution{100, "Gray"},
                      EveryResolution{150, "Color"}, EveryResolution{200, "Gray"},
                      EveryResolution{300, "Color"}, EveryResolution{400, "Gray"},
                      EveryResolution{400, "Color"}, EveryResolution{600, "Gray"},
                      EveryResolution{1200, "Gray"}, EveryResolution{1200, "Color"},
                      EveryResolution{75, "Color"}, EveryResolution{100, "Color"}),
    [](const ::testing::TestParamInfo<EveryResolution> &row) {
        return std::string(row.param.mode) + "_" + std::to_string(row.param.dpi);
    });

} // namespace
