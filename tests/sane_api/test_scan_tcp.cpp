/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Scanning through the SANE entry points against the simulated scanner on a
// loopback port: what a start asks of the device, what reads hand out, the
// jobs of the flatbed and the feeder across calls, cancelling, and the
// checks a start makes before it touches the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "sane_api/client.h"
#include "sane_api/entry.h"
#include "sane_api/page_geometry.h"
#include "sane_api/scan.h"
#include "tests/sane_api/scan_session.h"
#include "sim/sim_fixture.h"
#include "tools/sim/test_chart.h"

namespace
{

using scantest::Area;
using scantest::command_letters;
using scantest::ExpectChart;
using scantest::Page;
using scantest::Request;
using scantest::Session;

constexpr const char *kFeeder = "Automatic Document Feeder";

// Table rows name their cases.
template <class Case> std::string CaseName(const ::testing::TestParamInfo<Case> &row)
{
    return row.param.name;
}

class ScanOverTcp : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_BACKEND();
        unlink(kScanFilePath);
    }
    void TearDown() override
    {
        session.reset();
        sim.reset();
        unlink(kScanFilePath);
    }
    // A simulated scanner and a handle on it.
    Session &open(tamrik_sim::DeviceConfig config = {}, bool right_rear = false)
    {
        sim = std::make_unique<SimulatedScanner>(std::move(config));
        VELKOR_Scanner record = sim->record;
        snprintf(record.deviceURI, sizeof record.deviceURI, "socket://127.0.0.1");
        record.isRightRearBP = right_rear;
        session = std::make_unique<Session>(record);
        return *session;
    }
    tamrik_sim::DeviceModel &device()
    {
        return sim->model;
    }

    std::unique_ptr<SimulatedScanner> sim;
    std::unique_ptr<Session> session;
};

Request flatbed(const char *mode, int dpi, Area area)
{
    return Request{"Flatbed", mode, dpi, area};
}

Request feeder(const char *mode, int dpi, Area area)
{
    return Request{kFeeder, mode, dpi, area};
}

tamrik_sim::DeviceConfig sheets(int n)
{
    tamrik_sim::DeviceConfig c;
    c.sheets = n;
    return c;
}

// --- what a start asks of the device ----------------------------------------

struct AskCase {
    const char *name;
    Request request;
    bool right_rear;
    SANE_Status status;
    // What the scan information says, when the start goes that far.
    unsigned xres = 0, yres = 0, width = 0, height = 0, left = 0, top = 0;
};

class WhatIsAskedOfTheDevice : public ScanOverTcp, public ::testing::WithParamInterface<AskCase>
{
};

TEST_P(WhatIsAskedOfTheDevice, ResolutionAreaAndOffsets)
{
    const AskCase &c = GetParam();
    Session &s = open(sheets(1), c.right_rear);
    // The options no longer take most of the values refused here.
    if (c.status == SANE_STATUS_GOOD)
        s.set(c.request);
    else
        s.set_unchecked(c.request);
    const Page page = s.scan();
    if (c.status != SANE_STATUS_GOOD) {
        EXPECT_EQ(page.end, c.status);
        EXPECT_EQ(command_letters(device()), "") << "the device was reached";
        return;
    }
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    const SCANINFO info = device().last_scan_info();
    EXPECT_EQ(info.nXResolution, c.xres);
    EXPECT_EQ(info.nYResoultion, c.yres);
    EXPECT_EQ(info.nXExtent, c.width);
    EXPECT_EQ(info.nYExtent, c.height);
    EXPECT_EQ(info.nXPosition, c.left);
    EXPECT_EQ(info.nYPosition, c.top);
    EXPECT_EQ(page.bytes.size(), size_t(page.params.bytes_per_line) * page.params.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Start, WhatIsAskedOfTheDevice,
    ::testing::Values(
        // Device resolution by the requested one; pixel counts truncated.
        AskCase{"dpi100_scans_at_300", flatbed("Color", 100, {0, 0, 216, 20}), false,
                SANE_STATUS_GOOD, 300, 300, 2551, 236, 0, 0},
        AskCase{"dpi75_scans_at_300", flatbed("Gray", 75, {0, 0, 40, 30}), false, SANE_STATUS_GOOD,
                300, 300, 472, 354, 0, 0},
        AskCase{"bed_width_215_9mm", flatbed("Gray", 300, {0, 0, 215.9, 20}), false,
                SANE_STATUS_GOOD, 300, 300, 2549, 236, 0, 0},
        AskCase{"dpi400_scans_at_600", flatbed("Gray", 400, {0, 0, 40, 30}), false,
                SANE_STATUS_GOOD, 600, 600, 944, 708, 0, 0},
        AskCase{"dpi1200_scans_at_1200x600", flatbed("Gray", 1200, {0, 0, 20, 15}), false,
                SANE_STATUS_GOOD, 1200, 600, 944, 354, 0, 0},
        AskCase{"corner_gives_the_offsets", flatbed("Gray", 300, {10, 20, 40, 30}), false,
                SANE_STATUS_GOOD, 300, 300, 472, 354, 118, 236},
        AskCase{"right_rear_bed_counts_from_the_right_edge", flatbed("Gray", 300, {10, 0, 100, 20}),
                true, SANE_STATUS_GOOD, 300, 300, 1181, 236, 1250, 0},
        AskCase{"feeder_centres_the_sheet", feeder("Gray", 100, {0, 0, 150, 130}), false,
                SANE_STATUS_GOOD, 300, 300, 1771, 1535, 389, 0},
        AskCase{"feeder_full_width_starts_at_the_bed_edge", feeder("Gray", 100, {0, 0, 216, 130}),
                false, SANE_STATUS_GOOD, 300, 300, 2551, 1535, 0, 0},
        AskCase{"exactly_11mm_wide", flatbed("Gray", 300, {0, 0, 11, 20}), false, SANE_STATUS_GOOD,
                300, 300, 129, 236, 0, 0},
        // Refused before the device is reached.
        AskCase{"width_10_99mm", flatbed("Gray", 300, {0, 0, 10.99, 20}), false, SANE_STATUS_INVAL},
        AskCase{"beyond_the_bed_by_0_1mm", flatbed("Gray", 300, {0.1, 0, 216, 20}), false,
                SANE_STATUS_INVAL},
        AskCase{"feeder_4x6in", feeder("Gray", 300, {0, 0, 101.6, 152.4}), false,
                SANE_STATUS_INVAL},
        AskCase{"feeder_1200dpi", feeder("Gray", 1200, {0, 0, 150, 150}), false, SANE_STATUS_INVAL},
        AskCase{"wider_than_the_bed_at_a_negative_corner", flatbed("Gray", 300, {-100, 0, 300, 20}),
                false, SANE_STATUS_INVAL},
        AskCase{"taller_than_the_bed_at_a_negative_corner",
                flatbed("Gray", 300, {0, -100, 40, 350}), false, SANE_STATUS_INVAL},
        AskCase{"resolution_0", flatbed("Gray", 0, {0, 0, 40, 30}), false, SANE_STATUS_INVAL},
        AskCase{"negative_resolution", flatbed("Gray", -300, {0, 0, 40, 30}), false,
                SANE_STATUS_INVAL},
        AskCase{"no_whole_pixel_per_line", flatbed("Gray", 2, {0, 0, 11, 20}), false,
                SANE_STATUS_INVAL},
        AskCase{"line_art_without_a_whole_byte", flatbed("Black & White", 10, {0, 0, 20, 20}),
                false, SANE_STATUS_INVAL},
        AskCase{"lines_beyond_what_a_front_end_can_be_told",
                flatbed("Color", 2147483647, {0, 0, 20, 20}), false, SANE_STATUS_NO_MEM}),
    CaseName<AskCase>);

// --- image parameters --------------------------------------------------------

struct ParamCase {
    const char *name;
    const char *mode;
    double width_mm, height_mm;
    int dpi;
    SANE_Frame format;
    int depth, pixels_per_line, bytes_per_line, lines;
};

class ImageParameters : public ScanOverTcp, public ::testing::WithParamInterface<ParamCase>
{
};

TEST_P(ImageParameters, FromTheOptionsAlone)
{
    const ParamCase &c = GetParam();
    Session &s = open();
    s.set(flatbed(c.mode, c.dpi, {0, 0, c.width_mm, c.height_mm}));
    const SANE_Parameters p = s.params();
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.depth, c.depth);
    EXPECT_EQ(p.pixels_per_line, c.pixels_per_line);
    EXPECT_EQ(p.bytes_per_line, c.bytes_per_line);
    EXPECT_EQ(p.lines, c.lines);
    EXPECT_EQ(p.last_frame, SANE_TRUE);
}

INSTANTIATE_TEST_SUITE_P(Parameters, ImageParameters,
                         ::testing::Values(ParamCase{"gray_216mm_300dpi", "Gray", 216, 297, 300,
                                                     SANE_FRAME_GRAY, 8, 2551, 2551, 3507},
                                           ParamCase{"color_216mm_300dpi", "Color", 216, 297, 300,
                                                     SANE_FRAME_RGB, 8, 2551, 7653, 3507},
                                           // Line art counts every pixel; its lines are rounded up
                                           // to whole bytes.
                                           ParamCase{"line_art_2551_pixels", "Black & White", 216,
                                                     297, 300, SANE_FRAME_GRAY, 1, 2551, 319, 3507},
                                           ParamCase{"line_art_2549_pixels", "Black & White", 215.9,
                                                     297, 300, SANE_FRAME_GRAY, 1, 2549, 319, 3507},
                                           ParamCase{"line_art_2544_pixels", "Black & White", 215.4,
                                                     297, 300, SANE_FRAME_GRAY, 1, 2544, 318, 3507},
                                           ParamCase{"line_art_2546_pixels", "Black & White", 215.6,
                                                     297, 300, SANE_FRAME_GRAY, 1, 2546, 319,
                                                     3507}),
                         CaseName<ParamCase>);

TEST_F(ScanOverTcp, ParametersAreTheSameBeforeAndAfterAStart)
{
    Session &s = open();
    s.set(flatbed("Color", 100, {5, 5, 40, 30}));
    const SANE_Parameters before = s.params();
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    const SANE_Parameters after = s.params();
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

// --- delivery ------------------------------------------------------------------

// Whatever room a front end offers (saned asks for what is left of its
// buffer), the page arrives whole and in order, never more than asked per
// read; a read hands out what is ready, across lines.
TEST_F(ScanOverTcp, APageInPiecesOfAnySize)
{
    Session &s = open();
    s.set(flatbed("Color", 100, {0, 0, 40, 30}));
    const Page whole = s.scan();
    ASSERT_EQ(whole.end, SANE_STATUS_EOF);
    const int bpl = whole.params.bytes_per_line;
    ASSERT_EQ(bpl, 471);
    ExpectChart(whole, "whole lines");

    for (const int room : {1, 7, 470, 471, 472, 4096}) {
        SCOPED_TRACE("max_length " + std::to_string(room));
        ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
        const Page page = s.read_page(room);
        EXPECT_EQ(page.end, SANE_STATUS_EOF);
        EXPECT_LE(page.longest_read, room);
        EXPECT_TRUE(page.bytes == whole.bytes);
        EXPECT_GE(page.reads, int((whole.bytes.size() + size_t(room) - 1) / size_t(room)));
    }
}

TEST_F(ScanOverTcp, ReadsThatCannotBeFilledAreRefusedAndTakeNothing)
{
    Session &s = open();
    s.set(flatbed("Gray", 100, {0, 0, 40, 30}));
    const Page whole = s.scan();
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);

    SANE_Byte buf[64];
    SANE_Int length = 99;
    EXPECT_EQ(sane_tamrik_read(s.handle, nullptr, 64, &length), SANE_STATUS_INVAL);
    EXPECT_EQ(length, 0);
    for (const SANE_Int room : {0, -1, -65536}) {
        length = 99;
        EXPECT_EQ(sane_tamrik_read(s.handle, buf, room, &length), SANE_STATUS_INVAL);
        EXPECT_EQ(length, 0);
    }
    EXPECT_EQ(sane_tamrik_read(s.handle, buf, 64, nullptr), SANE_STATUS_INVAL);
    length = 99;
    int foreign = 0;
    EXPECT_EQ(sane_tamrik_read(&foreign, buf, 64, &length), SANE_STATUS_INVAL);
    EXPECT_EQ(length, 0);

    const Page page = s.read_page(64);
    EXPECT_TRUE(page.bytes == whole.bytes);
}

// Front ends that read without asking for the parameters first get the
// page the start made.
TEST_F(ScanOverTcp, AReadBeforeAnyParametersGoesByTheStart)
{
    Session &s = open();
    s.set(flatbed("Gray", 100, {0, 0, 40, 30}));
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    const Page page = s.read_page(1 << 16, /*ask_parameters=*/false);
    EXPECT_EQ(page.end, SANE_STATUS_EOF);
    EXPECT_EQ(page.bytes.size(), size_t(157) * 118);
    ExpectChart(page, "no get_parameters");
}

// The parameters hold from the start to the next one: options set in
// between change only the next page.
// While a page is read, its options stay as it was started with: setting
// one is refused (the front end may set it again once the page's end has
// been read), getting one is not.
TEST_F(ScanOverTcp, OptionsCannotChangeWhileAPageIsRead)
{
    Session &s = open();
    s.set(flatbed("Gray", 100, {0, 0, 40, 30}));
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    const SANE_Parameters started = s.params();
    SANE_Word dpi = 600, br_y = 0;
    EXPECT_EQ(
        sane_tamrik_control_option(s.handle, OPT_RESOLUTION, SANE_ACTION_SET_VALUE, &dpi, nullptr),
        SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(sane_tamrik_control_option(s.handle, OPT_BR_Y, SANE_ACTION_SET_VALUE, &br_y, nullptr),
              SANE_STATUS_DEVICE_BUSY);
    char color[] = "Color";
    EXPECT_EQ(sane_tamrik_control_option(s.handle, OPT_MODE, SANE_ACTION_SET_VALUE, color, nullptr),
              SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(
        sane_tamrik_control_option(s.handle, OPT_RESOLUTION, SANE_ACTION_GET_VALUE, &dpi, nullptr),
        SANE_STATUS_GOOD);
    EXPECT_EQ(dpi, 100);
    const SANE_Parameters later = s.params();
    EXPECT_EQ(memcmp(&started, &later, sizeof started), 0);
    const Page page = s.read_page(1 << 16);
    EXPECT_EQ(page.end, SANE_STATUS_EOF);
    EXPECT_EQ(page.bytes.size(), size_t(157) * 118);
    ExpectChart(page, "the page that was started");
    // Once its end has been read, they may change again.
    s.set_word(OPT_RESOLUTION, 200);
}

// One option set after a page, and the page after it: the next start
// follows the option. Also between the sheets of a feeder batch.
struct LaterOptionCase {
    const char *name;
    Request first;
    int option;
    const char *text; // a string option's value
    SANE_Word word;   // a word option's value
    int sheets;       // in the feeder
    int next_pixels, next_lines;
    int next_bytes_per_line;
};

class AnOptionSetAfterAStart : public ScanOverTcp,
                               public ::testing::WithParamInterface<LaterOptionCase>
{
};

TEST_P(AnOptionSetAfterAStart, CountsForTheNextPageOnly)
{
    const LaterOptionCase &c = GetParam();
    Session &s = open(sheets(c.sheets));
    s.set(c.first);
    const Page alone = s.scan();
    ASSERT_EQ(alone.end, SANE_STATUS_EOF);
    if (c.sheets == 0)
        s.cancel();
    else
        device().set_sheets(c.sheets);

    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    const SANE_Parameters started = s.params();
    const Page page = s.read_page(1 << 16);
    EXPECT_EQ(page.end, SANE_STATUS_EOF);
    EXPECT_TRUE(page.bytes == alone.bytes) << "the page started changed";
    if (c.text != nullptr)
        s.set_string(c.option, c.text);
    else
        s.set_word(c.option, c.word);
    // The page that was read keeps its parameters until the next start.
    if (c.sheets == 0) {
        const SANE_Parameters estimate = s.params();
        EXPECT_NE(memcmp(&started, &estimate, sizeof started), 0) << "the options' estimate";
    }

    const Page next = s.scan();
    ASSERT_EQ(next.end, SANE_STATUS_EOF);
    EXPECT_EQ(next.params.pixels_per_line, c.next_pixels);
    EXPECT_EQ(next.params.lines, c.next_lines);
    EXPECT_EQ(next.params.bytes_per_line, c.next_bytes_per_line);
    ExpectChart(next, "the next page");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Options, AnOptionSetAfterAStart,
    ::testing::Values(
        //             name            first page                              option          text     word         sheets next: pixels lines bpl
        LaterOptionCase{"mode",        flatbed("Gray", 100, {0, 0, 40, 30}),   OPT_MODE,       "Color", 0,           0,     157,   118,  471},
        LaterOptionCase{"resolution",  flatbed("Gray", 100, {0, 0, 40, 30}),   OPT_RESOLUTION, nullptr, 200,         0,     314,   236,  314},
        LaterOptionCase{"br_x",        flatbed("Gray", 100, {0, 0, 40, 30}),   OPT_BR_X,       nullptr, SANE_FIX(20), 0,    78,    118,  78},
        LaterOptionCase{"tl_y",        flatbed("Gray", 100, {0, 0, 40, 30}),   OPT_TL_Y,       nullptr, SANE_FIX(15), 0,    157,   59,   157},
        LaterOptionCase{"paper_size",  flatbed("Gray", 100, {0, 0, 40, 30}),   OPT_PAPERSIZE,  "A5 (148 x 210 mm)", 0, 0,   582,   826,  582},
        LaterOptionCase{"to_line_art", flatbed("Gray", 100, {0, 0, 40, 30}),   OPT_MODE,       "Black & White", 0,   0,     157,   118,  20},
        LaterOptionCase{"between_sheets", feeder("Gray", 100, {0, 0, 130, 130}), OPT_RESOLUTION, nullptr, 200,       3,     1023,  1023, 1023}),
    CaseName<LaterOptionCase>);
// clang-format on

// br-x below tl-x, br-y below tl-y: the area lies between the corners, as
// the parameters and the scan say, never a negative size.
struct CrossedCase {
    const char *name;
    double tl_x, tl_y, br_x, br_y;     // mm
    unsigned left, top, width, height; // asked of the device at 300 dpi
    int pixels, lines;                 // at 100 dpi
};

class CornersThatCross : public ScanOverTcp, public ::testing::WithParamInterface<CrossedCase>
{
};

TEST_P(CornersThatCross, EncloseTheArea)
{
    const CrossedCase &c = GetParam();
    Session &s = open();
    s.set_string(OPT_MODE, "Gray");
    s.set_word(OPT_RESOLUTION, 100);
    s.set_word(OPT_TL_X, SANE_FIX(c.tl_x));
    s.set_word(OPT_TL_Y, SANE_FIX(c.tl_y));
    s.set_word(OPT_BR_X, SANE_FIX(c.br_x));
    s.set_word(OPT_BR_Y, SANE_FIX(c.br_y));
    const SANE_Parameters before = s.params();
    EXPECT_EQ(before.pixels_per_line, c.pixels);
    EXPECT_EQ(before.lines, c.lines);
    const Page page = s.scan();
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    EXPECT_EQ(page.params.pixels_per_line, c.pixels);
    EXPECT_EQ(page.params.lines, c.lines);
    ExpectChart(page, c.name);
    const SCANINFO info = device().last_scan_info();
    EXPECT_EQ(info.nXPosition, c.left);
    EXPECT_EQ(info.nYPosition, c.top);
    EXPECT_EQ(info.nXExtent, c.width);
    EXPECT_EQ(info.nYExtent, c.height);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Corners, CornersThatCross,
    ::testing::Values(
        //          name          tl-x tl-y br-x br-y  left top  width height  pixels lines
        CrossedCase{"br_x_below", 60,  10,  30,  40,   354, 118, 354,  354,    118,   118},
        CrossedCase{"br_y_below", 10,  50,  40,  20,   118, 236, 354,  354,    118,   118},
        CrossedCase{"both_below", 60,  50,  30,  20,   354, 236, 354,  354,    118,   118}),
    CaseName<CrossedCase>);
// clang-format on

TEST_F(ScanOverTcp, AReadWithoutAPageAnswersEndOfFile)
{
    Session &s = open();
    s.set(flatbed("Gray", 100, {0, 0, 40, 30}));
    SANE_Byte buf[256];
    SANE_Int length = 99;
    EXPECT_EQ(sane_tamrik_read(s.handle, buf, sizeof buf, &length), SANE_STATUS_EOF);
    EXPECT_EQ(length, 0);
    // A start that failed holds no page either.
    device().set_next_page({'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'});
    ASSERT_EQ(s.start(), SANE_STATUS_IO_ERROR);
    length = 99;
    EXPECT_EQ(sane_tamrik_read(s.handle, buf, sizeof buf, &length), SANE_STATUS_EOF);
    EXPECT_EQ(length, 0);
}

// --- modes and resolutions ------------------------------------------------------

struct ModeCase {
    const char *name;
    Request request;
};

class EveryModeAndResolution : public ScanOverTcp, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(EveryModeAndResolution, TheChartArrivesUprightAndToScale)
{
    Session &s = open();
    s.set(GetParam().request);
    const Page page = s.scan();
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    const bool doubled = GetParam().request.dpi > 600;
    ExpectChart(page, GetParam().name, doubled ? 2 : 1);
    if (doubled) {
        // Scanned at 1200 x 600 dpi: every row arrives twice.
        const size_t bpl = size_t(page.params.bytes_per_line);
        for (int y = 0; y + 1 < page.params.lines; y += 2)
            ASSERT_EQ(memcmp(&page.bytes[y * bpl], &page.bytes[(y + 1) * bpl], bpl), 0)
                << "lines " << y << " and " << y + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EveryModeAndResolution,
    ::testing::Values(ModeCase{"color_100", flatbed("Color", 100, {0, 0, 60, 50})},
                      ModeCase{"gray_75", flatbed("Gray", 75, {0, 0, 80, 60})},
                      ModeCase{"gray_400", flatbed("Gray", 400, {0, 0, 30, 25})},
                      ModeCase{"line_art_300", flatbed("Black & White", 300, {0, 0, 50, 40})},
                      ModeCase{"color_1200", flatbed("Color", 1200, {0, 0, 20, 16})},
                      ModeCase{"line_art_1200", flatbed("Black & White", 1200, {0, 0, 20, 16})},
                      ModeCase{"color_offset_corner", flatbed("Color", 200, {30, 40, 50, 40})}),
    CaseName<ModeCase>);

// --- what the device sends back ----------------------------------------------------

// A baseline JPEG whose frame header claims another size.
Bytes WithFrameSize(Bytes jpeg, uint16_t width, uint16_t height)
{
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = uint8_t(height >> 8);
            jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8);
            jpeg[i + 8] = uint8_t(width);
            break;
        }
    }
    return jpeg;
}

struct DeviceSends {
    const char *name;
    const char *mode;
    Bytes page; // what the device sends for a 40 x 30 mm page at 300 dpi (472 x 354)
    SANE_Status status;
};

class PageFromTheDevice : public ScanOverTcp, public ::testing::WithParamInterface<DeviceSends>
{
};

TEST_P(PageFromTheDevice, AnythingButTheAskedPageIsRefused)
{
    const DeviceSends &c = GetParam();
    Session &s = open();
    s.set(flatbed(c.mode, 300, {0, 0, 40, 30}));
    device().set_next_page(c.page);
    EXPECT_EQ(s.start(), c.status);
    // Nothing to read.
    SANE_Byte buf[1024];
    SANE_Int length = 99;
    EXPECT_EQ(sane_tamrik_read(s.handle, buf, sizeof buf, &length), SANE_STATUS_EOF);
    EXPECT_EQ(length, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Decode, PageFromTheDevice,
    ::testing::Values(
        // A hostile frame of 65500 x 65500 would ask for 12.8 GB: refused
        // from its header.
        DeviceSends{
            "frame_larger_than_asked", "Color",
            WithFrameSize(tamrik_sim::EncodeChartJpeg(64, 64, 3, 300, 300, 85), 65500, 65500),
            SANE_STATUS_IO_ERROR},
        DeviceSends{"one_row_more_than_asked", "Gray",
                    tamrik_sim::EncodeChartJpeg(472, 355, 1, 300, 300, 85), SANE_STATUS_IO_ERROR},
        DeviceSends{"color_page_for_a_gray_scan", "Gray",
                    tamrik_sim::EncodeChartJpeg(472, 354, 3, 300, 300, 85), SANE_STATUS_IO_ERROR},
        DeviceSends{"gray_page_for_a_color_scan", "Color",
                    tamrik_sim::EncodeChartJpeg(472, 354, 1, 300, 300, 85), SANE_STATUS_IO_ERROR},
        DeviceSends{"not_a_jpeg", "Gray", Bytes{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'},
                    SANE_STATUS_IO_ERROR},
        DeviceSends{"nothing_from_the_flatbed", "Gray", Bytes{}, SANE_STATUS_IO_ERROR}),
    CaseName<DeviceSends>);

// --- a page's end, and what the device answers around it ----------------------

struct PageEndCase {
    const char *name;
    const char *fault; // the simulator's fault, as tamrik-sim takes it
    SANE_Status end;   // what the last read answers
    bool whole;        // every byte of the page came
    const char *trace; // what the trace says of it
};

class PageEnd : public ScanOverTcp, public ::testing::WithParamInterface<PageEndCase>
{
};

// A page that stops early is an I/O error where the data stops: the lines
// before it are the page's own, and nothing makes up the rest. A page that
// came whole is whole, whatever the unlock answers.
TEST_P(PageEnd, ThePageIsWhatCame)
{
    const PageEndCase &c = GetParam();
    tamrik_sim::DeviceConfig config;
    config.block_size = 4096;
    Session &s = open(config);
    const Request ask = flatbed("Gray", 300, {0, 0, 100, 100});
    s.set(ask);
    const Page whole = s.scan(65536);
    ASSERT_EQ(whole.end, SANE_STATUS_EOF);

    std::string error;
    const auto fault = tamrik_sim::ParseFault(c.fault, &error);
    ASSERT_TRUE(fault) << error;
    device().add_fault(*fault);
    const auto t0 = std::chrono::steady_clock::now();
    const Page page = s.scan(65536);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(page.end, c.end);
    if (c.whole) {
        EXPECT_TRUE(page.bytes == whole.bytes);
    } else {
        ASSERT_LT(page.bytes.size(), whole.bytes.size());
        EXPECT_TRUE(std::equal(page.bytes.begin(), page.bytes.end(), whole.bytes.begin()))
            << "the lines before the gap are not the page's";
    }
    EXPECT_NE(s.trace().find(c.trace), std::string::npos) << s.trace();
    // An unlock without an answer is not tried again.
    EXPECT_LT(took, std::chrono::seconds(12));
    // The device is free again: the next page is whole.
    device().clear_record();
    tamrik_sim::DeviceConfig fresh;
    fresh.block_size = 4096;
    Session &again = open(fresh);
    again.set(ask);
    EXPECT_TRUE(again.scan(65536).bytes == whole.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PageEnd,
    ::testing::Values(PageEndCase{"good_page_end_in_mid_page", "short-page@0.mid",
                                  SANE_STATUS_IO_ERROR, false, "the page's data ended after"},
                      PageEndCase{"good_page_end_after_the_first_block", "short-page@0.1",
                                  SANE_STATUS_IO_ERROR, false, "the page's data ended after"},
                      // The library's own word on a page that is corrupt goes to the log.
                      PageEndCase{"half_a_jpeg", "cut-jpeg@0", SANE_STATUS_IO_ERROR, false,
                                  "the page's data: Corrupt JPEG data"},
                      PageEndCase{"unlock_without_an_answer", "no-unlock-answer", SANE_STATUS_EOF,
                                  true, "did not take the unlock"}),
    CaseName<PageEndCase>);

struct JobStatusCase {
    const char *name;
    uint8_t command; // the command whose answer the device scripts
    Bytes answer;    // empty: no answer at all
    SANE_Status start;
};

class JobStatus : public ScanOverTcp, public ::testing::WithParamInterface<JobStatusCase>
{
};

// DEVICE_BUSY is left for a printer that says it is busy; one that says
// nothing within the protocol's time, or sends something that is no
// answer, is an I/O error.
TEST_P(JobStatus, SaysWhatHappened)
{
    const JobStatusCase &c = GetParam();
    Session &s = open();
    s.set(flatbed("Gray", 100, {0, 0, 40, 30}));
    std::vector<Bytes> answers(40, c.answer);
    device().script(c.command, answers);
    EXPECT_EQ(s.start(), c.start);
}

Bytes Status(uint8_t status)
{
    return Bytes{VELKOR_RSP_STATUS, status, 0, 0, 0, 0, 0, 0};
}

INSTANTIATE_TEST_SUITE_P(
    Answers, JobStatus,
    ::testing::Values(
        JobStatusCase{"no_answer_to_the_lock", VELKOR_CMD_LOCK, {}, SANE_STATUS_IO_ERROR},
        JobStatusCase{"garbage_for_the_lock", VELKOR_CMD_LOCK, Bytes(8, 'x'), SANE_STATUS_IO_ERROR},
        JobStatusCase{"powered_off_at_the_lock", VELKOR_CMD_LOCK, Status(STATUS_POWEREDOFF),
                      SANE_STATUS_IO_ERROR},
        JobStatusCase{"busy_at_every_lock", VELKOR_CMD_LOCK, Status(STATUS_USEWITHOUTLOCK),
                      SANE_STATUS_DEVICE_BUSY},
        JobStatusCase{
            "no_answer_to_the_scan_information", VELKOR_CMD_SCANINFO, {}, SANE_STATUS_IO_ERROR},
        JobStatusCase{"busy_at_the_scan_information", VELKOR_CMD_SCANINFO,
                      Status(STATUS_USEWITHOUTLOCK), SANE_STATUS_DEVICE_BUSY}),
    CaseName<JobStatusCase>);

// The wait for a busy printer is told as it begins.
TEST_F(ScanOverTcp, AWaitForABusyPrinterIsLoggedAsItBegins)
{
    tamrik_sim::DeviceConfig config;
    config.busy_locks = 2;
    Session &s = open(config);
    s.set(flatbed("Gray", 100, {0, 0, 40, 30}));
    EXPECT_EQ(s.scan().end, SANE_STATUS_EOF);
    EXPECT_NE(s.trace().find("printer busy, retrying for up to"), std::string::npos);
}

// A page smaller than the area asked is delivered at its own size: no line
// or column the device did not scan.
TEST_F(ScanOverTcp, ASmallerPageArrivesAtItsOwnSize)
{
    Session &s = open();
    s.set(flatbed("Gray", 300, {0, 0, 40, 30})); // 472 x 354
    device().set_next_page(tamrik_sim::EncodeChartJpeg(448, 334, 1, 300, 300, 85));
    const Page page = s.scan();
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    EXPECT_EQ(page.params.pixels_per_line, 448);
    EXPECT_EQ(page.params.bytes_per_line, 448);
    EXPECT_EQ(page.params.lines, 334);
    ASSERT_EQ(page.bytes.size(), size_t(448) * 334);
    ExpectChart(page, "the smaller page");
}

// --- jobs across calls ----------------------------------------------------------------

struct FeederCase {
    const char *name;
    tamrik_sim::DeviceConfig config;
    int empty_the_tray_after; // pages; 0: never
    std::vector<SANE_Status> starts;
    const char *commands; // lock l, feeder f, scan information i, unlock u
};

class FeederJob : public ScanOverTcp, public ::testing::WithParamInterface<FeederCase>
{
};

TEST_P(FeederJob, OnePagePerStartUntilTheFeederIsEmpty)
{
    const FeederCase &c = GetParam();
    Session &s = open(c.config);
    s.set(feeder("Gray", 100, {0, 0, 130, 130}));
    int pages = 0;
    for (const SANE_Status expected : c.starts) {
        SCOPED_TRACE("start " + std::to_string(pages + 1));
        const Page page = s.scan();
        if (expected != SANE_STATUS_GOOD) {
            EXPECT_EQ(page.end, expected);
            continue;
        }
        ASSERT_EQ(page.end, SANE_STATUS_EOF);
        ExpectChart(page, "sheet");
        if (++pages == c.empty_the_tray_after)
            device().set_sheets(0);
    }
    // A job that ended on an error closes the device by itself.
    ASSERT_TRUE(scantest::JobEnds());
    EXPECT_EQ(command_letters(device()), c.commands);
}

tamrik_sim::DeviceConfig jam_at(int sheet)
{
    tamrik_sim::DeviceConfig c = sheets(3);
    c.jam_at_sheet = sheet;
    return c;
}

tamrik_sim::DeviceConfig cover_open_at(int sheet)
{
    tamrik_sim::DeviceConfig c = sheets(3);
    c.cover_open_at_sheet = sheet;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Feeder, FeederJob,
    ::testing::Values(FeederCase{"three_sheets_then_no_documents",
                                 sheets(3),
                                 0,
                                 {SANE_STATUS_GOOD, SANE_STATUS_GOOD, SANE_STATUS_GOOD,
                                  SANE_STATUS_NO_DOCS, SANE_STATUS_NO_DOCS},
                                 "lfiiifu"},
                      FeederCase{"empty_feeder", sheets(0), 0, {SANE_STATUS_NO_DOCS}, "lfu"},
                      FeederCase{"jam_at_the_second_sheet",
                                 jam_at(2),
                                 0,
                                 {SANE_STATUS_GOOD, SANE_STATUS_JAMMED},
                                 "lfiiu"},
                      FeederCase{"cover_opened_at_the_second_sheet",
                                 cover_open_at(2),
                                 0,
                                 {SANE_STATUS_GOOD, SANE_STATUS_COVER_OPEN},
                                 "lfiiu"},
                      // The sheet said more would come; the next one ends without data
                      // and the tray is empty: the batch is over, not broken.
                      FeederCase{"tray_emptied_under_the_batch",
                                 sheets(3),
                                 1,
                                 {SANE_STATUS_GOOD, SANE_STATUS_NO_DOCS},
                                 "lfiifu"}),
    CaseName<FeederCase>);

struct FlatbedCase {
    const char *name;
    const char *client;
    SANE_Status second_start;
    const char *commands;
};

class FlatbedJob : public ScanOverTcp, public ::testing::WithParamInterface<FlatbedCase>
{
};

TEST_P(FlatbedJob, EachPageIsAJobOfItsOwn)
{
    const FlatbedCase &c = GetParam();
    const std::string program = gApplicationName;
    tamrik::RecogniseClientName(c.client);
    Session &s = open();
    s.set(flatbed("Gray", 100, {0, 0, 40, 30}));
    EXPECT_EQ(s.scan().end, SANE_STATUS_EOF);
    // No cancel between the two: the front end starts again.
    EXPECT_EQ(s.scan().end, c.second_start == SANE_STATUS_GOOD ? SANE_STATUS_EOF : c.second_start);
    EXPECT_EQ(command_letters(device()), c.commands);
    tamrik::RecogniseClientName(program.c_str());
}

INSTANTIATE_TEST_SUITE_P(Flatbed, FlatbedJob,
                         ::testing::Values(FlatbedCase{"any_client_scans_again", "scanimage",
                                                       SANE_STATUS_GOOD, "liuliu"},
                                           FlatbedCase{"EFileApp_has_one_page_per_job", "EFileApp",
                                                       SANE_STATUS_NO_DOCS, "liu"}),
                         CaseName<FlatbedCase>);

// --- blank sheets left out ------------------------------------------------------

// A feeder of three marked sheets whose second is blank, scanned until the
// feeder is empty with blank sheets left out or not; the pages delivered.
std::vector<Page> ScanBatch(Session &s, const char *mode, bool skip_blank)
{
    s.set(feeder(mode, 100, {0, 0, 130, 130}));
    s.set_word(OPT_SKIP_BLANK, skip_blank ? SANE_TRUE : SANE_FALSE);
    std::vector<Page> pages;
    for (;;) {
        Page page = s.scan();
        if (page.end != SANE_STATUS_EOF) {
            EXPECT_EQ(page.end, SANE_STATUS_NO_DOCS);
            return pages;
        }
        pages.push_back(std::move(page));
    }
}

tamrik_sim::DeviceConfig marked_sheets(int n, std::vector<int> blank)
{
    tamrik_sim::DeviceConfig c = sheets(n);
    c.mark_sheets = true;
    c.blank_sheets = std::move(blank);
    return c;
}

class BlankSheets : public ScanOverTcp, public ::testing::WithParamInterface<const char *>
{
};

// With the option the blank sheet is left out, and the sheets kept are
// delivered byte for byte as without it; the device is asked for every
// sheet either way.
TEST_P(BlankSheets, AreLeftOutWithTheOptionAndKeptWithout)
{
    const char *mode = GetParam();
    open(marked_sheets(3, {2}));
    const std::vector<Page> all = ScanBatch(*session, mode, false);
    EXPECT_EQ(command_letters(device()), "lfiiifu");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FALSE(all[0].bytes == all[2].bytes) << "the sheets carry their numbers";

    session.reset();
    open(marked_sheets(3, {2}));
    const std::vector<Page> kept = ScanBatch(*session, mode, true);
    EXPECT_EQ(command_letters(device()), "lfiiifu");
    ASSERT_EQ(kept.size(), 2u);
    for (const auto &[page, same] : {std::pair{0, 0}, std::pair{1, 2}}) {
        SCOPED_TRACE("page " + std::to_string(page + 1));
        EXPECT_EQ(kept[page].params.bytes_per_line, all[same].params.bytes_per_line);
        EXPECT_EQ(kept[page].params.lines, all[same].params.lines);
        EXPECT_TRUE(kept[page].bytes == all[same].bytes) << "not sheet " << same + 1 << "'s bytes";
    }
    const std::string trace = session->trace();
    EXPECT_NE(trace.find("sheet 2 of the job left out: blank"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("sheet 1 of the job left out"), std::string::npos);
    EXPECT_EQ(trace.find("sheet 3 of the job left out"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, BlankSheets,
                         ::testing::Values("Color", "Gray", "Black & White"),
                         [](const ::testing::TestParamInfo<const char *> &row) {
                             std::string name = row.param;
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return !isalnum(c); }, '_');
                             return name;
                         });

// Where the blank sheets lie in the batch, and what the starts answer.
struct BlankBatchCase {
    const char *name;
    tamrik_sim::DeviceConfig config;
    std::vector<SANE_Status> starts;
    const char *commands; // lock l, feeder f, scan information i, unlock u
};

class BlankBatch : public ScanOverTcp, public ::testing::WithParamInterface<BlankBatchCase>
{
};

TEST_P(BlankBatch, EndsAsTheFeederDoes)
{
    const BlankBatchCase &c = GetParam();
    Session &s = open(c.config);
    s.set(feeder("Gray", 100, {0, 0, 130, 130}));
    s.set_word(OPT_SKIP_BLANK, SANE_TRUE);
    for (size_t i = 0; i < c.starts.size(); ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        const Page page = s.scan();
        if (c.starts[i] != SANE_STATUS_GOOD) {
            EXPECT_EQ(page.end, c.starts[i]);
            continue;
        }
        ASSERT_EQ(page.end, SANE_STATUS_EOF);
        ExpectChart(page, "a sheet kept");
    }
    ASSERT_TRUE(scantest::JobEnds());
    EXPECT_EQ(command_letters(device()), c.commands);
    EXPECT_FALSE(device().locked());
}

tamrik_sim::DeviceConfig blank_sheets(int n, std::vector<int> blank)
{
    tamrik_sim::DeviceConfig c = sheets(n);
    c.blank_sheets = std::move(blank);
    return c;
}

tamrik_sim::DeviceConfig blank_with_fault(const char *fault)
{
    tamrik_sim::DeviceConfig c = blank_sheets(3, {2});
    c.faults.push_back(*tamrik_sim::ParseFault(fault, nullptr));
    return c;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Feeder, BlankBatch,
    ::testing::Values(
        BlankBatchCase{"the_last_sheets_blank", blank_sheets(3, {2, 3}),
                       {SANE_STATUS_GOOD, SANE_STATUS_NO_DOCS, SANE_STATUS_NO_DOCS}, "lfiiifu"},
        BlankBatchCase{"every_sheet_blank", blank_sheets(2, {1, 2}),
                       {SANE_STATUS_NO_DOCS, SANE_STATUS_NO_DOCS}, "lfiifu"},
        BlankBatchCase{"the_first_sheet_blank", blank_sheets(2, {1}),
                       {SANE_STATUS_GOOD, SANE_STATUS_NO_DOCS}, "lfiifu"},
        // A sheet that the device ended badly is reported, not judged.
        BlankBatchCase{"a_blank_sheet_ended_badly", blank_with_fault("bad-page-end@2=15"),
                       {SANE_STATUS_GOOD, SANE_STATUS_IO_ERROR}, "lfiiu"},
        BlankBatchCase{"a_jam_after_a_blank_sheet", [] {
                           tamrik_sim::DeviceConfig c = blank_sheets(3, {2});
                           c.jam_at_sheet = 3;
                           return c;
                       }(),
                       {SANE_STATUS_GOOD, SANE_STATUS_JAMMED}, "lfiiiu"}),
    CaseName<BlankBatchCase>);
// clang-format on

// The first line of a kept sheet comes once the whole sheet has come: the
// start returns after the device ended the page.
TEST_F(ScanOverTcp, AKeptSheetStartsAtItsEnd)
{
    // The device tells its events until it is stopped, after the test.
    struct Events {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    const auto events = std::make_shared<Events>();
    tamrik_sim::DeviceConfig config = sheets(1);
    config.block_size = 4096;
    config.pace_ms = 5;
    config.events = [events](const std::string &line) {
        std::lock_guard<std::mutex> lock(events->mutex);
        events->lines.push_back(line);
    };
    Session &s = open(config);
    s.set(feeder("Gray", 100, {0, 0, 130, 130}));
    s.set_word(OPT_SKIP_BLANK, SANE_TRUE);
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    {
        std::lock_guard<std::mutex> lock(events->mutex);
        const std::vector<std::string> &seen = events->lines;
        EXPECT_NE(std::find(seen.begin(), seen.end(), "page-end 1 flag 0"), seen.end());
    }
    ExpectChart(s.read_page(1 << 20), "the sheet");
}

// A cancel while the start goes through blank sheets (the second one held
// on its way) answers the start; the sheet is aborted and the device
// unlocked.
TEST_F(ScanOverTcp, ACancelWhileBlankSheetsAreLeftOutEndsTheStart)
{
    tamrik_sim::DeviceConfig config = blank_sheets(3, {1, 2});
    config.block_size = 4096;
    config.faults.push_back({tamrik_sim::FaultKind::Silence, 2, 2, 2});
    Session &s = open(config);
    s.set(feeder("Gray", 100, {0, 0, 130, 130}));
    s.set_word(OPT_SKIP_BLANK, SANE_TRUE);
    std::thread canceller([&] {
        while (device().pages_started() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sane_tamrik_cancel(s.handle);
    });
    const SANE_Status status = s.start();
    canceller.join();
    EXPECT_EQ(status, SANE_STATUS_CANCELLED);
    ASSERT_TRUE(scantest::JobEnds());
    EXPECT_EQ(command_letters(device()), "lfiiau");
    EXPECT_FALSE(device().locked());
}

// A start after a job that came to its end: a new job wherever the source
// changed or a cancel came between; the same source without a cancel after
// a feeder job stays at its end.
struct AfterAJobCase {
    const char *name;
    const char *first;  // source of the job that ends
    bool cancel;        // a cancel before the next start
    const char *second; // source of the next start
    SANE_Status status;
    const char *commands; // lock l, feeder f, scan information i, unlock u
};

class AStartAfterAJob : public ScanOverTcp, public ::testing::WithParamInterface<AfterAJobCase>
{
};

TEST_P(AStartAfterAJob, BeginsANewJobUnlessTheFeederRanEmpty)
{
    const AfterAJobCase &c = GetParam();
    Session &s = open(sheets(1));
    const Area area{0, 0, 130, 130};
    s.set(Request{c.first, "Gray", 100, area});
    ASSERT_EQ(s.scan().end, SANE_STATUS_EOF);
    if (strcmp(c.first, kFeeder) == 0) {
        ASSERT_EQ(s.start(), SANE_STATUS_NO_DOCS);
    }
    ASSERT_TRUE(scantest::JobEnds());
    if (c.cancel)
        s.cancel();
    // Sheets loaded again.
    device().set_sheets(1);
    s.set(Request{c.second, "Gray", 100, area});
    const Page page = s.scan();
    if (c.status == SANE_STATUS_GOOD) {
        ASSERT_EQ(page.end, SANE_STATUS_EOF);
        ExpectChart(page, "the next job's page");
    } else {
        EXPECT_EQ(page.end, c.status);
    }
    ASSERT_TRUE(scantest::JobEnds());
    EXPECT_EQ(command_letters(device()), c.commands);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Jobs, AStartAfterAJob,
    ::testing::Values(
        //            name                            first      cancel second   status               commands
        AfterAJobCase{"flatbed_then_feeder",          "Flatbed", false, kFeeder, SANE_STATUS_GOOD,    "liulfifu"},
        AfterAJobCase{"flatbed_cancel_then_feeder",   "Flatbed", true,  kFeeder, SANE_STATUS_GOOD,    "liulfifu"},
        AfterAJobCase{"feeder_then_flatbed",          kFeeder,   false, "Flatbed", SANE_STATUS_GOOD,  "lfifuliu"},
        AfterAJobCase{"feeder_then_feeder",           kFeeder,   false, kFeeder, SANE_STATUS_NO_DOCS, "lfifu"},
        AfterAJobCase{"feeder_cancel_then_feeder",    kFeeder,   true,  kFeeder, SANE_STATUS_GOOD,    "lfifulfifu"}),
    CaseName<AfterAJobCase>);
// clang-format on

// --- cancel ---------------------------------------------------------------------------

TEST_F(ScanOverTcp, ACancelAfterAFlatbedPageLeavesTheDeviceAlone)
{
    Session &s = open();
    s.set(flatbed("Gray", 100, {0, 0, 40, 30}));
    ASSERT_EQ(s.scan().end, SANE_STATUS_EOF);
    s.cancel();
    s.cancel();
    EXPECT_EQ(command_letters(device()), "liu");
    const std::string trace = s.trace();
    // The second cancel only comes and goes.
    EXPECT_EQ(trace.find("job_completed="), trace.rfind("job_completed="));
    SANE_Byte buf[64];
    SANE_Int length = 99;
    EXPECT_EQ(sane_tamrik_read(s.handle, buf, sizeof buf, &length), SANE_STATUS_CANCELLED);
    EXPECT_EQ(length, 0);
    // The next start is a new job.
    EXPECT_EQ(s.scan().end, SANE_STATUS_EOF);
    EXPECT_EQ(command_letters(device()), "liuliu");
}

TEST_F(ScanOverTcp, ACancelInTheMiddleOfAPageDropsTheRestAndTheNextStartBeginsAgain)
{
    Session &s = open();
    s.set(flatbed("Color", 100, {0, 0, 40, 30}));
    const Page whole = s.scan();
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    SANE_Byte buf[100];
    SANE_Int length = 0;
    ASSERT_EQ(sane_tamrik_read(s.handle, buf, sizeof buf, &length), SANE_STATUS_GOOD);
    s.cancel();
    EXPECT_EQ(sane_tamrik_read(s.handle, buf, sizeof buf, &length), SANE_STATUS_CANCELLED);
    // A start before the end of a page also lets the page go.
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    ASSERT_EQ(sane_tamrik_read(s.handle, buf, sizeof buf, &length), SANE_STATUS_GOOD);
    const Page page = s.scan();
    EXPECT_TRUE(page.bytes == whole.bytes);
}

TEST_F(ScanOverTcp, ACancelBetweenSheetsUnlocksWithoutAnAbort)
{
    Session &s = open(sheets(3));
    s.set(feeder("Gray", 100, {0, 0, 130, 130}));
    ASSERT_EQ(s.scan().end, SANE_STATUS_EOF);
    s.cancel();
    // No page is running between sheets: no abort, only the unlock.
    ASSERT_TRUE(scantest::JobEnds());
    EXPECT_EQ(command_letters(device()), "lfiu");
    EXPECT_FALSE(device().locked());
    // A new job: the device is opened and the feeder asked again.
    const Page page = s.scan();
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    ExpectChart(page, "second sheet");
    EXPECT_EQ(command_letters(device()), "lfiulfi");
}

// The sheet is still on its way (a paced device) when the handle closes:
// it is aborted, and the device unlocked.
TEST_F(ScanOverTcp, ClosingAHandleEndsItsFeederJob)
{
    tamrik_sim::DeviceConfig config = sheets(3);
    config.block_size = 4096;
    config.pace_ms = 50;
    Session &s = open(config);
    s.set(feeder("Gray", 100, {0, 0, 130, 130}));
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    sane_tamrik_close(s.handle);
    s.handle = nullptr;
    EXPECT_EQ(command_letters(device()), "lfiau");
    EXPECT_FALSE(device().locked());
}

// A handle whose device stayed busy holds no channel: closing it leaves the
// feeder job of another handle, on another printer, running.
TEST_F(ScanOverTcp, AHandleLeftBusyDoesNotCloseAnotherHandlesJob)
{
    tamrik_sim::DeviceConfig always_busy;
    always_busy.busy_locks = 1000;
    SimulatedScanner busy_printer(always_busy);
    Session busy(busy_printer.record);
    busy.set(flatbed("Gray", 100, {0, 0, 40, 30}));
    ASSERT_EQ(busy.start(), SANE_STATUS_DEVICE_BUSY);
    EXPECT_FALSE(busy_printer.model.locked());

    Session &s = open(sheets(2));
    s.set(feeder("Gray", 100, {0, 0, 130, 130}));
    ASSERT_EQ(s.scan().end, SANE_STATUS_EOF);
    sane_tamrik_cancel(busy.handle);
    sane_tamrik_close(busy.handle);
    busy.handle = nullptr;
    EXPECT_TRUE(device().locked()) << "the other handle's device was unlocked";
    const Page second = s.scan();
    ASSERT_EQ(second.end, SANE_STATUS_EOF);
    ExpectChart(second, "second sheet");
    EXPECT_EQ(command_letters(device()), "lfiifu");
}

TEST_F(ScanOverTcp, ExitEndsAJobStillOpen)
{
    tamrik_sim::DeviceConfig config = sheets(3);
    config.block_size = 4096;
    config.pace_ms = 50;
    Session &s = open(config);
    s.set(feeder("Gray", 100, {0, 0, 130, 130}));
    ASSERT_EQ(s.start(), SANE_STATUS_GOOD);
    sane_tamrik_exit();
    s.handle = nullptr;
    EXPECT_EQ(command_letters(device()), "lfiau");
    EXPECT_FALSE(device().locked());
    ASSERT_EQ(sane_tamrik_init(nullptr, nullptr), SANE_STATUS_GOOD);
}

// A cancel from another thread while the page is on its way: the call that
// runs (the start, or a read once the first lines are in) answers
// CANCELLED at once, the job's reader aborts the page and unlocks; the next
// start scans as if nothing had happened.
TEST_F(ScanOverTcp, ACancelFromAnotherThreadEndsAPageOnItsWay)
{
    tamrik_sim::DeviceConfig config;
    config.block_size = 4096;
    config.faults.push_back({tamrik_sim::FaultKind::Silence, 1, 2, 2});
    Session &s = open(config);
    s.set(flatbed("Color", 100, {0, 0, 60, 50}));

    std::atomic<bool> started{false};
    std::thread canceller([&] {
        while (device().pages_started() < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        started = true;
        sane_tamrik_cancel(s.handle);
    });
    const SANE_Status status = s.scan_to_end();
    canceller.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(status, SANE_STATUS_CANCELLED);
    ASSERT_TRUE(scantest::JobEnds());
    EXPECT_EQ(command_letters(device()), "liau");
    EXPECT_FALSE(device().locked());

    SANE_Byte buf[64];
    SANE_Int length = 99;
    EXPECT_EQ(sane_tamrik_read(s.handle, buf, sizeof buf, &length), SANE_STATUS_CANCELLED);
    EXPECT_EQ(length, 0);
    const Page page = s.scan();
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    ExpectChart(page, "after the cancel");
}

// The rest of a feeder job is fed through the scanner and thrown away; the
// offsets asked are never negative, whatever tl-x holds (the options hold it
// within its range; here the record is written past them).
TEST_F(ScanOverTcp, FeedingOutTheRestOfAFeederJob)
{
    Session &s = open(sheets(4));
    s.set_unchecked(feeder("Gray", 100, {-0.05, 0, 216, 130}));
    ASSERT_EQ(s.scan().end, SANE_STATUS_EOF);
    drv_cancelADFPages(s.handle);
    EXPECT_EQ(device().sheets_left(), 0);
    EXPECT_EQ(command_letters(device()), "lfififififu");
    EXPECT_EQ(device().last_scan_info().nXPosition, 0u);
    EXPECT_FALSE(device().locked());
    EXPECT_EQ(s.start(), SANE_STATUS_NO_DOCS);
}

// simple-scan's feeder batch, three jobs on one handle: before each it
// chooses the feeder, the mode and the resolution, then sets br-x and br-y
// (to the end of their ranges for Page Size Automatic, to the paper for A4,
// with the page size after them). Every sheet of every job is the same page.
struct SimpleScanCase {
    const char *name;
    double br_x, br_y;            // mm
    bool page_size;               // page-width and page-height set to the paper
    unsigned left, width, height; // asked of the device, at 300 dpi
    int pixels_per_line, lines;   // at 100 dpi
};

class SimpleScanFeeder : public ScanOverTcp, public ::testing::WithParamInterface<SimpleScanCase>
{
};

TEST_P(SimpleScanFeeder, EverySheetOfEveryJobIsTheSamePage)
{
    const SimpleScanCase &c = GetParam();
    const std::string program = gApplicationName;
    tamrik::RecogniseClientName("simple-scan");
    Session &s = open(sheets(3));
    for (int job = 1; job <= 3; ++job) {
        SCOPED_TRACE("job " + std::to_string(job));
        device().set_sheets(3);
        s.set_string(OPT_SOURCE, kFeeder);
        s.set_string(OPT_MODE, "Gray");
        s.set_word(OPT_RESOLUTION, 100);
        s.set_word(OPT_BR_X, SANE_FIX(c.br_x));
        s.set_word(OPT_BR_Y, SANE_FIX(c.br_y));
        if (c.page_size) {
            s.set_word(OPT_WIDTH, SANE_FIX(c.br_x));
            s.set_word(OPT_HEIGHT, SANE_FIX(c.br_y));
        }
        for (int sheet = 1; sheet <= 3; ++sheet) {
            SCOPED_TRACE("sheet " + std::to_string(sheet));
            const Page page = s.scan();
            ASSERT_EQ(page.end, SANE_STATUS_EOF);
            EXPECT_EQ(page.params.pixels_per_line, c.pixels_per_line);
            EXPECT_EQ(page.params.lines, c.lines);
            const SCANINFO info = device().last_scan_info();
            EXPECT_EQ(info.nXPosition, c.left);
            EXPECT_EQ(info.nXExtent, c.width);
            EXPECT_EQ(info.nYExtent, c.height);
        }
        EXPECT_EQ(s.start(), SANE_STATUS_NO_DOCS);
        s.cancel();
    }
    tamrik::RecogniseClientName(program.c_str());
}

INSTANTIATE_TEST_SUITE_P(Feeder, SimpleScanFeeder,
                         ::testing::Values(
                             // The whole width starts at the bed's edge.
                             SimpleScanCase{"page_size_automatic", 216, 297, false, 0, 2551, 3507,
                                            850, 1169},
                             // A4 is centred: 2.95 mm from the edge.
                             SimpleScanCase{"a4", 210, 297, true, 34, 2480, 3507, 826, 1169}),
                         CaseName<SimpleScanCase>);

// --- the checks before the device ---------------------------------------------------

struct MemoryCase {
    const char *name;
    uint64_t need_mb, freeram, freeswap;
    uint32_t mem_unit;
    bool short_of_memory;
};

class MemoryRule : public ::testing::TestWithParam<MemoryCase>
{
};

TEST_P(MemoryRule, TwiceThePageInRamOrInSwap)
{
    const MemoryCase &c = GetParam();
    EXPECT_EQ(tamrik::MemoryIsShort(c.need_mb, c.freeram, c.freeswap, c.mem_unit),
              c.short_of_memory);
}

constexpr uint64_t kMiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Resources, MemoryRule,
    ::testing::Values(MemoryCase{"ram_holds_it", 100, 200 * kMiB, 0, 1, false},
                      MemoryCase{"ram_just_short", 100, 199 * kMiB, 0, 1, true},
                      MemoryCase{"swap_holds_it", 100, 0, 300 * kMiB, 1, false},
                      // The figures count in the kernel's memory unit.
                      MemoryCase{"figures_in_4k_units", 100, 200 * 256, 0, 4096, false},
                      MemoryCase{"figures_in_4k_units_short", 100, 199 * 256, 0, 4096, true},
                      MemoryCase{"nothing_needed", 0, 0, 0, 1, false}),
    CaseName<MemoryCase>);

struct SpaceCase {
    const char *name;
    uint64_t need_mb;
    bool queried;
    uint64_t blocks, block_size;
    bool short_of_space;
};

class SpaceRule : public ::testing::TestWithParam<SpaceCase>
{
};

TEST_P(SpaceRule, OneAndAHalfThePage)
{
    const SpaceCase &c = GetParam();
    EXPECT_EQ(tamrik::SpaceIsShort(c.need_mb, c.queried, c.blocks, c.block_size), c.short_of_space);
}

INSTANTIATE_TEST_SUITE_P(
    Resources, SpaceRule,
    ::testing::Values(SpaceCase{"room", 100, true, 150 * 256, 4096, false},
                      SpaceCase{"just_short", 100, true, 149 * 256, 4096, true},
                      SpaceCase{"unknown_space_nothing_needed", 0, false, 0, 0, false},
                      SpaceCase{"unknown_space_one_megabyte", 1, false, 0, 0, true}),
    CaseName<SpaceCase>);

// A scan writes no page file: whatever lies at the old fixed path (a stale
// page, another user's file, a FIFO) changes nothing, and nothing appears
// there.
struct AtTheOldPath {
    const char *name;
    int kind; // 0 nothing, 1 a stale page of ours, 2 another user's file, 3 a FIFO
};

class OldPageFile : public ScanOverTcp, public ::testing::WithParamInterface<AtTheOldPath>
{
};

TEST_P(OldPageFile, NeitherReadNorWritten)
{
    const char *path = "/tmp/tmpscan.jpg";
    unlink(path);
    const int kind = GetParam().kind;
    if (kind == 1 || kind == 2)
        std::ofstream(path) << "stale bytes of another page";
    if (kind == 2 && chown(path, 65534, 65534) != 0) {
        GTEST_SKIP() << "cannot hand the file to another user";
    }
    if (kind == 3) {
        ASSERT_EQ(mkfifo(path, 0600), 0);
    }
    struct stat before {
    };
    const bool existed = lstat(path, &before) == 0;

    Session &s = open();
    s.set(flatbed("Gray", 300, {0, 0, 40, 30}));
    const Page page = s.scan();
    ASSERT_EQ(page.end, SANE_STATUS_EOF);
    ExpectChart(page, "gray 300 dpi");
    struct stat after {
    };
    EXPECT_EQ(lstat(path, &after) == 0, existed);
    if (existed) {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
    unlink(path);
}

INSTANTIATE_TEST_SUITE_P(Path, OldPageFile,
                         ::testing::Values(AtTheOldPath{"nothing", 0},
                                           AtTheOldPath{"stale_page", 1},
                                           AtTheOldPath{"another_users_file", 2},
                                           AtTheOldPath{"fifo", 3}),
                         CaseName<AtTheOldPath>);

} // namespace
