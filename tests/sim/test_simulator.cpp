/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The device simulator itself: its page, its feeder and lock behaviour, its
// faults and its SNMP agent, seen through the backend's protocol operations
// where the backend has them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/channel.h"
#include "protocol/scanner.h"
#include "sim/sim_fixture.h"
#include "tools/sim/test_chart.h"

namespace
{

using tamrik_sim::Fault;
using tamrik_sim::FaultKind;

// Checks the device simulator: its test chart, its fault descriptions and, over a loopback
// connection, its behaviour during jobs. In the Simulator fixture, start() creates a scanner from
// a configuration and opens the backend's channel to it. A test then locks, sends scan parameters
// and alternates poll_status() with a block read until the page ends. It also reaches into the
// model directly, to supply the bytes of the next page or to read what the device recorded.
VELKOR_ScanParam page_params(int source, int color, unsigned w, unsigned h)
{
    VELKOR_ScanParam p;
    memset(&p, 0, sizeof p);
    p.ScanSource = source;
    p.ScanColor = color;
    p.xResolution = 300;
    p.yResolution = 300;
    p.widthPixel = w;
    p.heightPixel = h;
    return p;
}

// The simulator draws its pages a row at a time: every row is the chart's
// pixels, at sizes down to one pixel, odd ones and those of real pages.
TEST(TestChart, RowsAreTheChartsPixels)
{
    const std::pair<int, int> sizes[] = {{1, 1},    {2, 3},     {7, 9},      {8, 8},
                                         {17, 5},   {5, 40},    {63, 65},    {101, 152},
                                         {199, 48}, {600, 401}, {826, 1169}, {2551, 120}};
    for (const auto &size : sizes) {
        const int w = size.first, h = size.second;
        for (int channels : {1, 3}) {
            std::vector<uint8_t> row(size_t(w) * channels), pixel(3);
            for (int y = 0; y < h; ++y) {
                tamrik_sim::ChartRow(y, w, h, channels, row.data());
                for (int x = 0; x < w; ++x) {
                    tamrik_sim::ChartPixel(x, y, w, h, channels, pixel.data());
                    ASSERT_EQ(memcmp(&row[size_t(x) * channels], pixel.data(), size_t(channels)), 0)
                        << w << " x " << h << ", " << channels << " channel(s), at " << x << ","
                        << y;
                }
            }
        }
    }
}

TEST(TestChart, ShowsOrientationAndScale)
{
    const int w = 400, h = 320;
    DecodedPage color, gray;
    // The two resolutions differ, so that a mix-up of horizontal and vertical density would show.
    ASSERT_TRUE(DecodeJpeg(tamrik_sim::EncodeChartJpeg(w, h, 3, 300, 600, 90), &color));
    ASSERT_TRUE(DecodeJpeg(tamrik_sim::EncodeChartJpeg(w, h, 1, 300, 300, 90), &gray));
    EXPECT_EQ(color.width, w);
    EXPECT_EQ(color.height, h);
    EXPECT_EQ(color.channels, 3);
    EXPECT_EQ(color.xdpi, 300);
    EXPECT_EQ(color.ydpi, 600);
    EXPECT_EQ(gray.channels, 1);

    // Probes in the middle of each region (JPEG is lossy: generous bounds).
    EXPECT_LT(color.at(10, 10)[1], 40);              // corner mark
    EXPECT_GT(color.at(w - 10, 10)[1], 215);         // top right is white
    EXPECT_LT(color.at(20, h * 3 / 16)[1], 40);      // ramp starts dark ...
    EXPECT_GT(color.at(w - 20, h * 3 / 16)[1], 215); // ... and ends light
    // The ramp has to rise steadily: x = 100 must be darker than x = 200, both on row 60.
    EXPECT_LT(color.at(w / 4, h * 3 / 16)[1], color.at(w / 2, h * 3 / 16)[1]);
    // Red lies on the left and blue on the right of row 100. Testing the high and the low channel
    // of each catches a swapped channel order as well as a mirrored page.
    const uint8_t *red = color.at(w / 6, h * 5 / 16);
    const uint8_t *blue = color.at(w * 5 / 6, h * 5 / 16);
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[2], 60);
    EXPECT_GT(blue[2], 200);
    EXPECT_LT(blue[0], 60);
    // The right-hand ramp runs from dark at the top to light at the bottom.
    EXPECT_LT(color.at(w - 10, h * 3 / 8 + 5)[0], 60);
    EXPECT_GT(color.at(w - 10, h - 3)[0], 200);
    // A grid line crosses the lower part at x = W/8.
    EXPECT_LT(color.at(w / 8, h / 2 + 7)[0], 90);
    // Gray pages carry the luminance of the same chart.
    EXPECT_LT(gray.at(10, 10)[0], 40);
    // Pure red has a luminance of 0.299 * 255, about 76.
    EXPECT_NEAR(gray.at(w / 6, h * 5 / 16)[0], 76, 20);

    // A side of zero and one beyond the 16 bits that JPEG has for a dimension both give an empty
    // result, not a broken image.
    for (auto size : {std::pair<int, int>{0, 10}, {10, 0}, {70000, 10}})
        EXPECT_TRUE(tamrik_sim::EncodeChartJpeg(size.first, size.second, 3, 300, 300, 85).empty());
}

// A mark changes the top rows right of the square and nothing else, and
// each number draws other pixels.
TEST(TestChart, MarkLiesInTheTopRowsRightOfTheSquare)
{
    const int w = 400, h = 560;
    std::vector<uint8_t> plain(w), marked(w);
    std::vector<std::vector<uint8_t>> band[3];
    const int numbers[3] = {1, 7, 12};
    for (int y = 0; y < h; ++y) {
        tamrik_sim::ChartRow(y, w, h, 1, plain.data());
        for (int i = 0; i < 3; ++i) {
            marked = plain;
            tamrik_sim::MarkRow(y, w, h, 1, numbers[i], marked.data());
            ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + w / 2, marked.begin())) << y;
            if (y >= h / 8) {
                ASSERT_EQ(plain, marked) << y;
            }
            band[i].push_back(marked);
        }
        marked = plain;
        tamrik_sim::MarkRow(y, w, h, 1, 0, marked.data());
        ASSERT_EQ(plain, marked) << "no mark, row " << y;
    }
    for (int i = 0; i < 3; ++i) {
        const bool black = std::any_of(band[i].begin(), band[i].end(), [&](const auto &row) {
            return std::count(row.begin() + w / 2, row.end(), 0) > 0;
        });
        EXPECT_TRUE(black) << numbers[i];
        EXPECT_NE(band[i], band[(i + 1) % 3]) << numbers[i];
    }
}

TEST(FaultText, Parses)
{
    // The text is a fault name, then optionally @page, .block and =argument. Left out, they mean
    // page 1, block 0 and argument 0, but for bad-page-end the block defaults to the last.
    // Hexadecimal arguments are accepted; 0x100000000 is refused because it needs 33 bits. In rows
    // that must fail, the fields after `ok` are fillers.
    const struct {
        const char *text;
        bool ok;
        FaultKind kind;
        int page, block;
        uint32_t arg;
    } cases[] = {
        {"silence@1.2=10", true, FaultKind::Silence, 1, 2, 10},
        {"drop@2.3", true, FaultKind::Drop, 2, 3, 0},
        {"wrong-first-byte=0x41", true, FaultKind::WrongFirstByte, 1, 0, 0x41},
        {"huge-block@0", true, FaultKind::HugeBlock, 0, 0, 0},
        {"oversize-block@1.4=70000", true, FaultKind::OversizeBlock, 1, 4, 70000},
        {"bad-page-end@3=9", true, FaultKind::BadPageEnd, 3, tamrik_sim::kBlockLast, 9},
        {"bad-page-end@1.0=9", true, FaultKind::BadPageEnd, 1, 0, 9},
        {"silence@1.mid=33", true, FaultKind::Silence, 1, tamrik_sim::kBlockMid, 33},
        {"drop@2.last", true, FaultKind::Drop, 2, tamrik_sim::kBlockLast, 0},
        {"chatter@1.2=5", true, FaultKind::Chatter, 1, 2, 5},
        {"drop@1.middle", false, FaultKind::Silence, 0, 0, 0},
        {"jam", false, FaultKind::Silence, 0, 0, 0},
        {"drop@x", false, FaultKind::Silence, 0, 0, 0},
        {"silence=ten", false, FaultKind::Silence, 0, 0, 0},
        {"huge-block=0x100000000", false, FaultKind::Silence, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto f = tamrik_sim::ParseFault(c.text, &error);
        // This has to stop the test on a mismatch, because the checks below dereference the
        // result.
        ASSERT_EQ(f.has_value(), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(f->kind, c.kind);
        EXPECT_EQ(f->page, c.page);
        EXPECT_EQ(f->block, c.block);
        EXPECT_EQ(f->arg, c.arg);
    }
}

TEST(FaultText, SymbolicBlocksLandOnThePage)
{
    // A page of 5 blocks of 100 bytes (the last one short), and of none.
    const struct {
        // 450 bytes make blocks 0 to 4, so mid is 2 and last is 4. For bad-page-end, last is 5,
        // the place after all the data. For oversize-block it is the last block with more than
        // 65536 bytes still to send: of 70000 bytes, 65600 remain at block 44 and 65500 at block
        // 45. With 65636 bytes exactly 65536 remain at block 1, which is not enough, so block 0 is
        // chosen. It is also the answer when no block qualifies.
        const char *text;
        size_t page;
        int block;
    } cases[] = {
        {"drop@1.mid", 450, 2},
        {"drop@1.last", 450, 4},
        {"drop@1.3", 450, 3},
        {"bad-page-end@1.last", 450, 5},
        {"bad-page-end@1.mid", 450, 2},
        {"drop@1.last", 0, 0},
        {"bad-page-end@1.last", 0, 0},
        // The block that carries the rest of the page, more than 64 KiB of it.
        {"oversize-block@1.last", 70000, 44},
        {"oversize-block@1.last", 65636, 0},
        {"oversize-block@1.last", 65637, 1},
        {"oversize-block@1.last", 40000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " on " + std::to_string(c.page));
        const auto f = tamrik_sim::ParseFault(c.text, nullptr);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(tamrik_sim::ResolveBlock(*f, c.page, 100), c.block);
    }
}

// The simulator on loopback with a protocol channel open to it.
class Simulator : public ::testing::Test
{
  protected:
    // Called from the tests and not from SetUp, since each brings its own configuration. On a
    // second call the new scanner is built before the old one is destroyed; both can exist at once
    // because each listens on a port the system picks.
    void start(tamrik_sim::DeviceConfig config)
    {
        sim = std::make_unique<SimulatedScanner>(std::move(config));
        ASSERT_TRUE(scanner_open(sim->record));
    }
    void TearDown() override
    {
        // The channel is closed while the scanner still runs; `sim` is destroyed only afterwards,
        // with the fixture.
        scanner_close();
    }

    // Polls once; the record starts from `st`.
    bool poll_status(ScanStatus *st, int timeout = 3)
    {
        return scanner_get_scan_status_time(st, timeout);
    }
    // Takes one block off the channel and discards it. The size must be the one the last status
    // announced, or the next poll would not start at a status record.
    bool read_block(int size)
    {
        std::vector<char> b(static_cast<size_t>(size));
        return scanner_get_scan_data_time(b.data(), size, 3) != 0;
    }

    std::unique_ptr<SimulatedScanner> sim;
};

TEST_F(Simulator, BusyThenWarmingUpThenLocked)
{
    tamrik_sim::DeviceConfig config;
    // The first two locks are refused as busy, the third as warming up, and the fourth succeeds.
    // Refused attempts count too, hence 4 at the end.
    config.busy_locks = 2;
    config.warmup_locks = 1;
    start(config);
    EXPECT_EQ(scanner_lock(), STATUS_USEWITHOUTLOCK);
    EXPECT_EQ(scanner_lock(), STATUS_USEWITHOUTLOCK);
    EXPECT_EQ(scanner_lock(), STATUS_WARMINGUP);
    EXPECT_FALSE(sim->model.locked());
    EXPECT_EQ(scanner_lock(), STATUS_OK);
    EXPECT_TRUE(sim->model.locked());
    EXPECT_EQ(sim->model.lock_attempts(), 4);
}

TEST_F(Simulator, FeederJamsAndCoverOpensAtTheChosenSheet)
{
    const struct {
        const char *what;
        int jam_at, cover_at;
        DEVSTATUS code;
        STATUS_ADF adf;
    } cases[] = {
        {"jam at sheet 2", 2, 0, STATUS_Error_ADF_Jam, STATUS_ADF_JAM},
        {"cover open at sheet 2", 0, 2, STATUS_Error_ADF_CoverOpen, STATUS_ADF_COVER_OPEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Closes the previous round's channel before start() replaces the scanner behind it.
        scanner_close();
        tamrik_sim::DeviceConfig config;
        config.sheets = 3;
        config.jam_at_sheet = c.jam_at;
        config.cover_open_at_sheet = c.cover_at;
        start(config);
        const SCANINFO info = ParameterConvert(page_params(1, Gray, 64, 64));
        ASSERT_EQ(scanner_lock(), STATUS_OK);
        ASSERT_EQ(scanner_set_parameters(info), STATUS_OK);
        ScanStatus st;
        memset(&st, 0, sizeof st);
        while (poll_status(&st) && st.status == ScanStatus_Scanning)
            ASSERT_TRUE(read_block(st.data_size));
        // Two of the three sheets are still in the feeder when the first page ends.
        EXPECT_EQ(st.adfStatus, STATUS_ADF_PAPER_EXIST);
        // The error comes as the answer to the scan command itself, and it stays: the feeder query
        // and even the unlock report it as well.
        EXPECT_EQ(scanner_set_parameters(info), c.code);
        EXPECT_EQ(scanner_get_adf_status(), c.adf);
        EXPECT_EQ(scanner_unlock(), c.code);
        EXPECT_EQ(sim->model.pages_started(), 1);
        // The sheet that failed is not used up: 3 sheets less the one scanned leaves 2.
        EXPECT_EQ(sim->model.sheets_left(), 2);
        // Cleared, the feeder goes on with the sheet that stuck.
        sim->model.clear_feeder_error();
        EXPECT_EQ(scanner_lock(), STATUS_OK);
        // The configuration still names sheet 2, yet the scan is accepted: clearing the error also
        // keeps it from striking again at the same sheet.
        EXPECT_EQ(scanner_set_parameters(info), STATUS_OK);
    }
}

// With the sheets marked, feeder pages carry their sheet's number and the
// flatbed's none; unmarked, every page is the plain chart.
TEST_F(Simulator, FeederSheetsCarryTheirNumbersWhenMarked)
{
    for (bool mark : {false, true}) {
        SCOPED_TRACE(mark ? "marked" : "not marked");
        scanner_close();
        tamrik_sim::DeviceConfig config;
        config.sheets = 3;
        config.mark_sheets = mark;
        start(config);
        ASSERT_EQ(scanner_lock(), STATUS_OK);
        std::vector<Bytes> pages;
        for (int source : {1, 1, 1, 0}) {
            ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(source, Gray, 120, 160))),
                      STATUS_OK);
            ScanStatus st;
            memset(&st, 0, sizeof st);
            while (poll_status(&st) && st.status == ScanStatus_Scanning)
                ASSERT_TRUE(read_block(st.data_size));
            pages.push_back(sim->model.last_page());
        }
        EXPECT_EQ(scanner_unlock(), STATUS_OK);
        const SCANINFO info = sim->model.last_scan_info();
        for (int i = 0; i < 4; ++i) {
            const int number = mark && i < 3 ? i + 1 : 0;
            EXPECT_EQ(pages[size_t(i)],
                      tamrik_sim::EncodeChartJpeg(120, 160, 1, int(info.nXResolution),
                                                  int(info.nYResoultion), 85, number))
                << "page " << i + 1;
        }
    }
}

// The feeder sheets named blank are blank paper in place of the chart; the
// other sheets and the flatbed's pages stay the chart.
TEST_F(Simulator, BlankSheetsWhereTheyAreNamed)
{
    tamrik_sim::DeviceConfig config;
    config.sheets = 3;
    config.blank_sheets = {2};
    start(config);
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    std::vector<Bytes> pages;
    for (int source : {1, 1, 1, 0}) {
        ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(source, Gray, 120, 160))),
                  STATUS_OK);
        ScanStatus st;
        memset(&st, 0, sizeof st);
        while (poll_status(&st) && st.status == ScanStatus_Scanning)
            ASSERT_TRUE(read_block(st.data_size));
        pages.push_back(sim->model.last_page());
    }
    EXPECT_EQ(scanner_unlock(), STATUS_OK);
    const Bytes chart = tamrik_sim::EncodeChartJpeg(120, 160, 1, 300, 300, 85);
    EXPECT_EQ(pages[0], chart);
    EXPECT_EQ(pages[1], tamrik_sim::EncodeBlankSheetJpeg(120, 160, 1, 300, 300, 85));
    EXPECT_EQ(pages[2], chart);
    EXPECT_EQ(pages[3], chart);
}

// A blank sheet is paper a little off white: dark only in the shadow of its
// top edge and in a few specks of dust, at any resolution.
TEST(TestChart, BlankSheetIsPaperWithALittleDust)
{
    for (const int dpi : {300, 600}) {
        SCOPED_TRACE(dpi);
        const int w = 2480 * dpi / 300, h = 3508 * dpi / 300;
        const int shadow = dpi / 25; // rows of the edge's shadow, about a millimetre
        std::vector<uint8_t> row(size_t(w) * 3);
        size_t dark = 0, light = 0;
        for (int y = 0; y < h; ++y) {
            tamrik_sim::BlankSheetRow(y, w, h, 3, dpi, dpi, row.data());
            for (int x = 0; x < w; ++x) {
                const uint8_t *p = &row[size_t(x) * 3];
                if (y >= shadow && *std::min_element(p, p + 3) < 200)
                    ++dark;
                if (p[0] >= 230 && p[0] <= 250)
                    ++light;
            }
        }
        EXPECT_GT(dark, 0u);
        EXPECT_LT(dark, size_t(w) * h / 10000) << "a little dust";
        EXPECT_GT(light, size_t(w) * h * 99 / 100) << "near-white paper";
    }
}

TEST_F(Simulator, PageFollowsTheScanInformation)
{
    tamrik_sim::DeviceConfig config;
    // Small blocks make the limit on the block size and the block count below worth checking.
    config.block_size = 1000;
    start(config);
    const struct {
        int color;
        unsigned w, h;
        // Black and white pages arrive as JPEG with one channel, just like gray ones.
        int channels;
    } cases[] = {{TrueColor, 120, 90, 3}, {Gray, 90, 120, 1}, {BlackWhite, 33, 17, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.w);
        ASSERT_EQ(scanner_lock(), STATUS_OK);
        ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(0, c.color, c.w, c.h))),
                  STATUS_OK);
        Bytes data;
        ScanStatus st;
        memset(&st, 0, sizeof st);
        int blocks = 0;
        while (poll_status(&st) && st.status == ScanStatus_Scanning) {
            ASSERT_LE(st.data_size, 1000);
            std::vector<char> b(static_cast<size_t>(st.data_size));
            ASSERT_NE(scanner_get_scan_data_time(b.data(), st.data_size, 3), 0u);
            data.insert(data.end(), b.begin(), b.end());
            ++blocks;
        }
        EXPECT_EQ(st.status, ScanStatus_End);
        // Rounds up, as the last block may be short: 2500 bytes need (2500 + 999) / 1000 = 3
        // blocks, 2000 bytes need 2.
        EXPECT_EQ(blocks, static_cast<int>((data.size() + 999) / 1000));
        DecodedPage img;
        ASSERT_TRUE(DecodeJpeg(data, &img));
        EXPECT_EQ(img.width, static_cast<int>(c.w));
        EXPECT_EQ(img.height, static_cast<int>(c.h));
        EXPECT_EQ(img.channels, c.channels);
        EXPECT_EQ(scanner_unlock(), STATUS_OK);
    }
    // An empty area gives a page end without data.
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(0, Gray, 0, 0))), STATUS_OK);
    ScanStatus st;
    memset(&st, 0, sizeof st);
    ASSERT_TRUE(poll_status(&st));
    // The very first poll already reports the end, with no block before it.
    EXPECT_EQ(st.status, ScanStatus_End);
}

TEST_F(Simulator, FaultsOnRequest)
{
    const struct {
        const char *fault;
        // What the second poll of page 1 (after one 256-byte block) sees.
        bool answered;
        STATUS_SCAN_PAGE status;
        // The size is a signed 32-bit number, so 0xFFFFFFF0 arrives as -16, and huge-block without
        // an argument gives the smallest value there is. Where the poll gets no answer, 256 is
        // simply what the first poll left behind.
        int data_size;
        int error_code;
    } cases[] = {
        // An unknown first byte leaves the record as the block left it.
        {"wrong-first-byte@1.1", true, ScanStatus_Scanning, 256, 0},
        {"huge-block@1.1", true, ScanStatus_Scanning, INT32_MIN, 0},
        {"huge-block@1.1=0xFFFFFFF0", true, ScanStatus_Scanning, -16, 0},
        {"oversize-block@1.1=70000", true, ScanStatus_Scanning, 70000, 0},
        {"drop@1.1", false, ScanStatus_Scanning, 256, 0},
        {"silence@1.1=3", false, ScanStatus_Scanning, 256, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        scanner_close();
        tamrik_sim::DeviceConfig config;
        config.block_size = 256;
        config.faults.push_back(*tamrik_sim::ParseFault(c.fault, nullptr));
        start(config);
        // These bytes replace the chart, so the page's length no longer depends on the 8 x 8
        // pixels asked for. 200000 bytes leave plenty after the first block, even for one of
        // 70000.
        sim->model.set_next_page(Bytes(200000, 0x42));
        ASSERT_EQ(scanner_lock(), STATUS_OK);
        ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(0, Gray, 8, 8))), STATUS_OK);
        ScanStatus st;
        // Cleared once, before the first poll only. The second poll must find the record as the
        // first left it, because the table checks which fields stay untouched.
        memset(&st, 0, sizeof st);
        ASSERT_TRUE(poll_status(&st));
        ASSERT_EQ(st.data_size, 256);
        ASSERT_TRUE(read_block(256));
        // One second is shorter than the 3 seconds of the silence fault, so that case ends as a
        // timeout.
        EXPECT_EQ(poll_status(&st, 1), c.answered);
        EXPECT_EQ(st.status, c.status);
        EXPECT_EQ(st.data_size, c.data_size);
        EXPECT_EQ(static_cast<int>(st.error_code), c.error_code);
    }
}

TEST_F(Simulator, SilenceEndsAndThePageGoesOn)
{
    tamrik_sim::DeviceConfig config;
    // The device stays silent for 2 seconds before the first block. The first poll gives up after
    // 1 second, and the second, with 4 seconds, outlasts the rest. The block then arrives
    // complete, so the poll that timed out has cost no data.
    config.faults.push_back(*tamrik_sim::ParseFault("silence@1.0=2", nullptr));
    start(config);
    sim->model.set_next_page(Bytes(10, 1));
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(0, Gray, 8, 8))), STATUS_OK);
    ScanStatus st;
    memset(&st, 0, sizeof st);
    EXPECT_FALSE(poll_status(&st, 1));
    ASSERT_TRUE(poll_status(&st, 4));
    EXPECT_EQ(st.data_size, 10);
}

// A paced page sends its first block at once and each further block the
// pace later; the page end follows the last block without a pause.
TEST_F(Simulator, PacedPageSendsItsBlocksApart)
{
    tamrik_sim::DeviceConfig config;
    config.block_size = 4;
    config.pace_ms = 1500;
    start(config);
    sim->model.set_next_page(Bytes(8, 1));
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(0, Gray, 8, 8))), STATUS_OK);
    ScanStatus st;
    memset(&st, 0, sizeof st);
    ASSERT_TRUE(poll_status(&st, 1));
    ASSERT_EQ(st.data_size, 4);
    ASSERT_TRUE(read_block(4));
    memset(&st, 0, sizeof st);
    EXPECT_FALSE(poll_status(&st, 1));
    ASSERT_TRUE(poll_status(&st, 3));
    ASSERT_EQ(st.data_size, 4);
    ASSERT_TRUE(read_block(4));
    memset(&st, 0, sizeof st);
    ASSERT_TRUE(poll_status(&st, 1));
    EXPECT_EQ(st.status, ScanStatus_End);
}

TEST_F(Simulator, BadPageEndOnTheChosenPage)
{
    tamrik_sim::DeviceConfig config;
    config.faults.push_back(*tamrik_sim::ParseFault("bad-page-end@2=9", nullptr));
    start(config);
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    // Three pages under one lock. The fault names page 2, so only the middle page ends with flag
    // 9, and the page after it is normal again.
    for (int flag : {0, 9, 0}) {
        SCOPED_TRACE(flag);
        // Supplied anew in each round, so that all three pages consist of one block of 10 bytes.
        sim->model.set_next_page(Bytes(10, 1));
        ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(0, Gray, 8, 8))), STATUS_OK);
        ScanStatus st;
        memset(&st, 0, sizeof st);
        ASSERT_TRUE(poll_status(&st));
        ASSERT_TRUE(read_block(10));
        ASSERT_TRUE(poll_status(&st));
        EXPECT_EQ(st.status, ScanStatus_End);
        EXPECT_EQ(static_cast<int>(st.error_code), flag);
    }
}

TEST_F(Simulator, BadPageEndCutsThePageAtItsBlock)
{
    tamrik_sim::DeviceConfig config;
    config.block_size = 4;
    // 16 bytes in blocks of 4 make four blocks, and mid is block 2. Blocks 0 and 1 arrive as
    // usual; in place of block 2 comes the page end with flag 15, and the other 8 bytes are never
    // sent.
    config.faults.push_back(*tamrik_sim::ParseFault("bad-page-end@1.mid=15", nullptr));
    start(config);
    sim->model.set_next_page(Bytes(16, 1));
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(0, Gray, 8, 8))), STATUS_OK);
    ScanStatus st;
    for (int block = 0; block < 2; ++block) {
        memset(&st, 0, sizeof st);
        ASSERT_TRUE(poll_status(&st));
        ASSERT_EQ(st.data_size, 4);
        ASSERT_TRUE(read_block(4));
    }
    // Cleared again so that the end status and the flag must come from this poll and not from an
    // earlier one.
    memset(&st, 0, sizeof st);
    ASSERT_TRUE(poll_status(&st));
    EXPECT_EQ(st.status, ScanStatus_End);
    EXPECT_EQ(static_cast<int>(st.error_code), 15);
}

// A chatter fault holds the page until the abort, then ignores it: data
// blocks for its seconds, then the page end with flag 9. The events say so.
TEST_F(Simulator, ChatterSendsOnAfterTheAbort)
{
    // Shared with the device's thread, which outlives this body.
    struct Events {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    const auto events = std::make_shared<Events>();
    tamrik_sim::DeviceConfig config;
    config.block_size = 64;
    config.faults.push_back(*tamrik_sim::ParseFault("chatter@1.1=1", nullptr));
    config.events = [events](const std::string &line) {
        // The device's thread adds lines while the test's thread may read them, so both sides take
        // the mutex.
        std::lock_guard<std::mutex> lock(events->mutex);
        events->lines.push_back(line);
    };
    start(config);
    // With blocks of 64 bytes the page has data left after block 0, so the fault at block 1
    // strikes in the middle of it.
    sim->model.set_next_page(Bytes(1000, 1));
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(0, Gray, 8, 8))), STATUS_OK);
    ScanStatus st;
    memset(&st, 0, sizeof st);
    ASSERT_TRUE(poll_status(&st));
    ASSERT_TRUE(read_block(st.data_size));
    // Held: nothing comes until the abort.
    EXPECT_FALSE(poll_status(&st, 1));
    // The abort is written as raw bytes, so that the loop below receives for itself whatever the
    // device still sends.
    static const unsigned char abort_cmd[8] = {0x53, 0x61, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(Device_Write(abort_cmd, sizeof abort_cmd, 1), sizeof abort_cmd);
    int blocks = 0;
    // Ends only at a page end. A poll without an answer, or a block of another size, fails the
    // test.
    for (;;) {
        memset(&st, 0, sizeof st);
        ASSERT_TRUE(poll_status(&st, 3));
        if (st.status == ScanStatus_End)
            break;
        ASSERT_EQ(st.data_size, 64);
        ASSERT_TRUE(read_block(64));
        ++blocks;
    }
    EXPECT_EQ(static_cast<int>(st.error_code), 9);
    // How many blocks fit into the second depends on the machine, so there is only a lower bound.
    // The number counted also goes into the expected event: 20 blocks would make "chatter-end
    // bytes 1280".
    EXPECT_GT(blocks, 10);
    ASSERT_EQ(scanner_unlock(), STATUS_OK);
    std::lock_guard<std::mutex> lock(events->mutex);
    // The order is part of the check: the hold begins before the abort, and the chatter ends
    // before the page end is reported. Block 0, read before the hold, is not counted in the
    // chatter's bytes.
    const std::vector<std::string> want = {"lock",
                                           "page-start 1 bytes 1000",
                                           "fault chatter page 1 block 1",
                                           "hold",
                                           "abort",
                                           "chatter-end bytes " + std::to_string(64 * blocks),
                                           "page-end 1 flag 9",
                                           "unlock"};
    std::vector<std::string> seen;
    // The event for the connection itself is left out, so the comparison begins with the lock.
    for (const std::string &e : events->lines)
        if (e != "open")
            seen.push_back(e);
    EXPECT_EQ(seen, want);
}

TEST_F(Simulator, DroppedConnectionReleasesTheLock)
{
    tamrik_sim::DeviceConfig config;
    config.faults.push_back(*tamrik_sim::ParseFault("drop@1.0", nullptr));
    start(config);
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    ASSERT_EQ(scanner_set_parameters(ParameterConvert(page_params(0, Gray, 8, 8))), STATUS_OK);
    ScanStatus st;
    memset(&st, 0, sizeof st);
    // The connection drops before block 0, so the first poll fails without any data.
    EXPECT_FALSE(poll_status(&st, 2));
    scanner_close();
    // The same record still works: the drop ended one connection, while the server goes on
    // listening on its port.
    ASSERT_TRUE(scanner_open(sim->record));
    // A new connection must lock again before it scans.
    EXPECT_EQ(scanner_set_parameters(ParameterConvert(page_params(0, Gray, 8, 8))),
              STATUS_USEWITHOUTLOCK);
    // The one that was dropped and the one opened after it.
    EXPECT_EQ(sim->server.connections(), 2);
}

TEST_F(Simulator, RecordsEveryByteItReceives)
{
    start({});
    const Bytes noise = hex("00 FF 53");
    // A stray 'S' followed by a lock: the device resynchronises on the next
    // whole command it can make out.
    Bytes sent = concat({noise, hex("6C 00 00 00 00 00 00"), hex("53 6C 00 00 00 00 00 00")});
    EXPECT_EQ(scanner_lock(), STATUS_OK);
    // Raw bytes through the channel the protocol uses.
    ASSERT_EQ(Device_Write(sent.data(), sent.size(), 2), sent.size());
    // A write can return before the device has read the bytes, so this waits up to 100 * 10 ms for
    // all 8 + 18 = 26 of them.
    for (int i = 0; i < 100 && sim->model.received().size() < 8 + sent.size(); ++i)
        usleep(10000);
    EXPECT_EQ(dump(sim->model.received()), dump(concat({hex("53 6C 00 00 00 00 00 00"), sent})));
    const auto commands = sim->model.commands();
    // The lock from scanner_lock() and the two found in the raw bytes. The skipped bytes appear in
    // received() but make no command of their own.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[1].raw, hex("53 6C 00 00 00 00 00 00"));
}

} // namespace
