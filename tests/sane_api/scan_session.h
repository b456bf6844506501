/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// What the scan tests share: the backend initialised in a /tmp of the test
// process's own, a handle opened on a device record and set up as a front
// end sets it up, whole pages read the way front ends read them, and the
// marks of the simulator's test chart (tools/sim/test_chart.h) looked for in
// what came out.
#ifndef TAMRIK_TESTS_SCAN_SCAN_SESSION_H
#define TAMRIK_TESTS_SCAN_SCAN_SESSION_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "capture.h"
#include "driver/device_claims.h"
#include "common/debugtool.h"
#include "sane_api/entry.h"
#include "sane_api/handle.h"
#include "sane_api/options.h"
#include "sane_api/scan.h"
#include "driver/job.h"
#include "tests/sane_api/sane_test_env.h"
#include "tools/sim/device_model.h"
#include "velkor_wire.h"

namespace scantest
{

// sane_tamrik_init once per process, in the private /tmp that main() made
// (sane_tamrik_init empties the trigger file when one exists), with short
// driver waits.
inline bool BackendReady()
{
    static const bool ready = [] {
        if (!sane_test::isolated())
            return false;
        if (sane_tamrik_init(nullptr, nullptr) != SANE_STATUS_GOOD)
            return false;
        static const tamrik::DriverTiming timing = {1000u, 10};
        tamrik::SetDriverTiming(&timing);
        kScanFilePath = "/tmp/scan-test-page.jpg";
        return true;
    }();
    return ready;
}

#define REQUIRE_BACKEND()                                                                          \
    do {                                                                                           \
        REQUIRE_PRIVATE_NAMESPACES();                                                              \
        ASSERT_TRUE(scantest::BackendReady());                                                     \
    } while (0)

struct Area {
    double left = 0, top = 0, width = 40, height = 30; // mm
};

// What a front end sets before a scan.
struct Request {
    const char *source = "Flatbed";
    const char *mode = "Color";
    int dpi = 100;
    Area area;
};

// A whole page as a front end reads it: reads until something else than
// SANE_STATUS_GOOD comes.
struct Page {
    SANE_Parameters params{};
    std::vector<uint8_t> bytes;
    SANE_Status end = SANE_STATUS_GOOD;
    int reads = 0;
    int longest_read = 0;
};

// A handle on one device record, opened as sane_tamrik_open opens it; the
// backend's trace goes to memory while it lives.
class Session
{
  public:
    explicit Session(const VELKOR_Scanner &record)
    {
        trace_ = tmpfile();
        px_dbg_start(trace_, trace_, trace_);
        EXPECT_EQ(tamrik::OpenHandle(record, &handle), SANE_STATUS_GOOD);
    }
    ~Session()
    {
        if (handle != nullptr)
            sane_tamrik_close(handle);
        // px_dbg_start keeps a sink it is given no replacement for.
        g_info_file = nullptr;
        g_warn_file = nullptr;
        g_err_file = nullptr;
        fclose(trace_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void set_string(int option, const char *value)
    {
        std::vector<char> buf(value, value + strlen(value) + 1);
        ASSERT_EQ(
            sane_tamrik_control_option(handle, option, SANE_ACTION_SET_VALUE, buf.data(), nullptr),
            SANE_STATUS_GOOD);
    }
    void set_word(int option, SANE_Word value)
    {
        ASSERT_EQ(
            sane_tamrik_control_option(handle, option, SANE_ACTION_SET_VALUE, &value, nullptr),
            SANE_STATUS_GOOD);
    }
    // Source, mode, resolution, then the corners of the area, in the order
    // scanimage sets them.
    void set(const Request &r)
    {
        set_string(OPT_SOURCE, r.source);
        set_string(OPT_MODE, r.mode);
        set_word(OPT_RESOLUTION, r.dpi);
        set_word(OPT_TL_X, SANE_FIX(r.area.left));
        set_word(OPT_TL_Y, SANE_FIX(r.area.top));
        set_word(OPT_BR_X, SANE_FIX(r.area.left + r.area.width));
        set_word(OPT_BR_Y, SANE_FIX(r.area.top + r.area.height));
    }
    // The same, with the resolution and the corners written into the record
    // as they are, past the checks of the options: what the start's own
    // checks must refuse.
    void set_unchecked(const Request &r)
    {
        set_string(OPT_SOURCE, r.source);
        set_string(OPT_MODE, r.mode);
        velkor_scanner_t &h = *static_cast<velkor_scanner_t *>(handle);
        h.val[OPT_RESOLUTION].w = r.dpi;
        h.val[OPT_TL_X].w = SANE_FIX(r.area.left);
        h.val[OPT_TL_Y].w = SANE_FIX(r.area.top);
        h.val[OPT_BR_X].w = SANE_FIX(r.area.left + r.area.width);
        h.val[OPT_BR_Y].w = SANE_FIX(r.area.top + r.area.height);
    }

    SANE_Status start()
    {
        return sane_tamrik_start(handle);
    }
    SANE_Parameters params()
    {
        SANE_Parameters p{};
        EXPECT_EQ(sane_tamrik_get_parameters(handle, &p), SANE_STATUS_GOOD);
        return p;
    }
    Page read_page(int max_length, bool ask_parameters = true)
    {
        Page page;
        if (ask_parameters)
            page.params = params();
        std::vector<SANE_Byte> buf(static_cast<size_t>(max_length) + 16, 0xA5);
        for (;;) {
            SANE_Int length = -1;
            page.end = sane_tamrik_read(handle, buf.data(), max_length, &length);
            if (page.end != SANE_STATUS_GOOD) {
                EXPECT_EQ(length, 0);
                break;
            }
            ++page.reads;
            page.longest_read = std::max(page.longest_read, static_cast<int>(length));
            page.bytes.insert(page.bytes.end(), buf.begin(), buf.begin() + length);
            EXPECT_EQ(buf[static_cast<size_t>(max_length)], 0xA5) << "read past max_length";
        }
        if (!ask_parameters)
            page.params = params();
        return page;
    }
    // start, then the whole page.
    Page scan(int max_length = 1 << 20)
    {
        const SANE_Status status = start();
        if (status != SANE_STATUS_GOOD) {
            Page failed;
            failed.end = status;
            return failed;
        }
        return read_page(max_length);
    }
    void cancel()
    {
        sane_tamrik_cancel(handle);
    }
    // start, then reads until something else than GOOD: how the page ended.
    SANE_Status scan_to_end()
    {
        SANE_Status status = start();
        std::vector<SANE_Byte> buf(65536);
        while (status == SANE_STATUS_GOOD) {
            SANE_Int length = 0;
            status = sane_tamrik_read(handle, buf.data(), SANE_Int(buf.size()), &length);
        }
        return status;
    }
    tamrik::SaneHandle &job()
    {
        return *tamrik::FindHandle(handle);
    }
    std::string trace()
    {
        return stream_text(trace_);
    }

    SANE_Handle handle = nullptr;

  private:
    FILE *trace_ = nullptr;
};

// A job's reader ends by itself after a cancel or an error: waits (at most
// `seconds`) until no job of this process holds a device.
inline bool JobEnds(int seconds = 10)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (tamrik::ClaimedDevices() > 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How often the device received a command.
inline int count(const tamrik_sim::DeviceModel &model, uint8_t id)
{
    const auto commands = model.commands();
    return static_cast<int>(
        std::count_if(commands.begin(), commands.end(),
                      [id](const tamrik_sim::Command &c) { return c.id == id; }));
}

// The command ids the device received, as letters ("lfiu").
inline std::string command_letters(const tamrik_sim::DeviceModel &model)
{
    std::string out;
    for (const auto &c : model.commands())
        out += static_cast<char>(c.id);
    return out;
}

// --- the test chart in what a front end received ----------------------------

// A delivered page as 8-bit samples (1 or 3 per pixel); one bit per pixel
// becomes 0 (black) and 255 (white).
struct Image {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> samples;
    int gray(int x, int y) const
    {
        const uint8_t *p = &samples[(size_t(y) * width + x) * channels];
        return channels == 3 ? (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000 : p[0];
    }
    const uint8_t *at(int x, int y) const
    {
        return &samples[(size_t(y) * width + x) * channels];
    }
};

inline Image ImageOf(const Page &page)
{
    const SANE_Parameters &p = page.params;
    Image img;
    img.width = p.pixels_per_line;
    img.height = p.lines;
    img.channels = p.format == SANE_FRAME_RGB ? 3 : 1;
    img.samples.resize(size_t(img.width) * img.height * img.channels);
    for (int y = 0; y < img.height; ++y) {
        const uint8_t *line = page.bytes.data() + size_t(y) * p.bytes_per_line;
        for (int x = 0; x < img.width; ++x) {
            for (int c = 0; c < img.channels; ++c) {
                uint8_t v;
                if (p.depth == 1)
                    v = (line[x / 8] & (0x80 >> (x % 8))) != 0 ? 0 : 255;
                else
                    v = line[size_t(x) * img.channels + c];
                img.samples[(size_t(y) * img.width + x) * img.channels + c] = v;
            }
        }
    }
    return img;
}

// The chart's marks where they belong: the black square in the top-left
// corner and of its size (a flip, a shift or a wrong scale moves it), white
// in the other corners, the left-to-right gray ramp, the colour bars, and
// the top-to-bottom ramp on the right. The chart is drawn in the device's
// pixels: on a page whose rows arrive `row_repeat` times (1200 x 600 dpi)
// its square is that much taller than wide.
inline void ExpectChart(const Page &page, const std::string &what, int row_repeat = 1)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(page.bytes.size(), size_t(page.params.bytes_per_line) * page.params.lines);
    const Image img = ImageOf(page);
    const bool line_art = page.params.depth == 1;
    const int w = img.width, h = img.height;
    const int sx = std::min(w, h / row_repeat) / 8, sy = sx * row_repeat;
    auto dark = [&](int x, int y) { EXPECT_LT(img.gray(x, y), 60) << "at " << x << "," << y; };
    auto light = [&](int x, int y) { EXPECT_GT(img.gray(x, y), 200) << "at " << x << "," << y; };

    dark(sx / 2, sy / 2);
    dark(sx * 8 / 10, sy * 8 / 10);
    light(sx * 13 / 10, sy / 2);
    if (h / 8 - sy >= 4)
        light(sx / 2, (sy + h / 8) / 2);
    light(w - 1 - sx / 2, sy / 2);
    light(sx / 2, h - h / 16);
    light(w / 2, h / 16);

    // The gray ramp, rows h/8 .. 2h/8: dark on the left, light on the right.
    const int ramp_y = 3 * h / 16;
    dark(w / 20, ramp_y);
    light(w - w / 20, ramp_y);
    if (!line_art) {
        for (int i = 1; i < 10; ++i) {
            const int x = w * i / 10;
            EXPECT_NEAR(img.gray(x, ramp_y), 255.0 * x / w, 25) << "ramp at x=" << x;
        }
    }
    // The bars, rows 2h/8 .. 3h/8: red, green, blue from left to right.
    const int bar_y = 5 * h / 16;
    if (img.channels == 3) {
        const int xs[3] = {w / 6, w / 2, 5 * w / 6};
        for (int bar = 0; bar < 3; ++bar) {
            const uint8_t *px = img.at(xs[bar], bar_y);
            for (int c = 0; c < 3; ++c) {
                if (c == bar)
                    EXPECT_GT(px[c], 200) << "bar " << bar << " channel " << c;
                else
                    EXPECT_LT(px[c], 60) << "bar " << bar << " channel " << c;
            }
        }
    } else if (!line_art) {
        EXPECT_NEAR(img.gray(w / 6, bar_y), 76, 20);
        EXPECT_NEAR(img.gray(w / 2, bar_y), 150, 20);
        EXPECT_NEAR(img.gray(5 * w / 6, bar_y), 29, 20);
    }
    // The ramp on the right, columns 7w/8 .. w below 3h/8: top dark.
    const int col = 15 * w / 16;
    dark(col, 3 * h / 8 + h / 40);
    light(col, h - h / 40);
}

} // namespace scantest

#endif
