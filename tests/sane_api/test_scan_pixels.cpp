/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The pixel table: every resolution the backend offers, in every mode, from
// the flatbed and from the feeder, with every paper size (and simple-scan's
// Page Size Automatic, the corners at the ends of their ranges, which is
// also what Full Size holds). The page a
// front end reads is the simulator's test chart over the area asked, scaled
// to the resolution asked, up to its last row and its last column.
//
// The reference is the page the simulator sent: its JPEG (of the chart
// tools/sim/test_chart.h draws, at the size and resolution the scan
// information asked, quality 85) decoded here with libjpeg, scaled by the
// reference scaler (tests/reference_scaler.h) to the size the page must
// have, each row twice for a page of 1200 x 600 dpi. Gray and colour pages
// must equal it sample for sample. A black-and-white pixel must have the bit
// the threshold rule gives its gray wherever the rule does not dither that
// gray (black below 127 or 128, white from the highest threshold it can
// draw); dithered grays may come out either way. That the simulator sent its
// chart is checked on its own: the decoded page against the chart drawn at
// that size, within kJpegLoss. Sizes are compared exactly: what is asked of
// the device, the parameters, the bytes read.
//
// Pages up to kWholePage pixels are compared at every pixel. On bigger ones,
// every pixel of the first and last eight rows and of the first and last
// eight columns, and blocks of 8 x 8 pixels spread evenly over the rest,
// about kSampledPixels of them.
//
// One case is one source, mode and resolution, and scans every paper size
// in turn on one handle, as a front end does between pages.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "image/threshold.h"
#include "sane_api/client.h"
#include "sane_api/scan.h"
#include "reference_scaler.h"
#include "sim/sim_fixture.h"
#include "tests/sane_api/scan_session.h"
#include "tools/sim/test_chart.h"

namespace
{

using scantest::Session;

constexpr const char *kFeeder = "Automatic Document Feeder";

// The mean difference per channel between the JPEG the simulator sends and
// the chart drawn without it; about 0.3 at quality 85.
constexpr double kJpegLoss = 2.0;

constexpr size_t kWholePage = 400000;
constexpr size_t kSampledPixels = 250000;

// --- the table ----------------------------------------------------------------

struct Paper {
    const char *name; // the "Page Size" entry; nullptr: Page Size Automatic
    double width, height;
    bool feeder;
};

// clang-format off
const Paper kPapers[] = {
    // name                    width  height  feeder
    {"Full Size",              216,   297,    true},
    {"A4 (210 x 297 mm)",      210,   297,    true},
    {"Letter (8.5 x 11 in)",   215.9, 279.4,  true},
    {"A5 (148 x 210 mm)",      148,   210,    true},
    {"B5 (182 x 257 mm)",      182,   257,    true},
    {"4x6 in",                 101.6, 152.4,  false},
    {nullptr,                  216,   297,    true},
};
// clang-format on

const char *const kModes[] = {"Color", "Gray", "Black & White"};

// The resolutions offered, by source; every program is offered the same.
const int kFlatbedResolutions[] = {75, 100, 150, 200, 300, 400, 600, 1200};
const int kFeederResolutions[] = {75, 100, 150, 200, 300, 400, 600};

struct PixelCase {
    bool feeder;
    const char *mode;
    int dpi;
};

std::vector<PixelCase> AllCases()
{
    std::vector<PixelCase> cases;
    for (const char *mode : kModes) {
        for (int dpi : kFlatbedResolutions)
            cases.push_back({false, mode, dpi});
        for (int dpi : kFeederResolutions)
            cases.push_back({true, mode, dpi});
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<PixelCase> &row)
{
    const PixelCase &c = row.param;
    const char *mode = strcmp(c.mode, "Color") == 0  ? "color"
                       : strcmp(c.mode, "Gray") == 0 ? "gray"
                                                     : "line_art";
    return std::string(c.feeder ? "feeder_" : "flatbed_") + mode + "_" + std::to_string(c.dpi);
}

// gtest prints a failing case's parameter by this.
void PrintTo(const PixelCase &c, std::ostream *os)
{
    *os << (c.feeder ? "feeder, " : "flatbed, ") << c.mode << ", " << c.dpi << " dpi";
}

// --- what the page must be ----------------------------------------------------

double mm(SANE_Word fixed)
{
    return fixed / 65536.0;
}

// What a page of this paper must be, from the lengths in SANE_Fixed as the
// options hold them: the area in device pixels (truncated), its offset (the
// feeder centres the sheet on the bed's centre line), then the page scaled
// by requested / device resolution on both axes.
struct Expected {
    unsigned xres, yres, left, width, height; // asked of the device
    int out_width, out_height, lines;         // the page (lines: rows delivered)
    int channels, bytes_per_line;
    bool line_art, doubled;
};

Expected Expect(const PixelCase &c, const Paper &paper)
{
    Expected e{};
    e.xres = c.dpi <= 300 ? 300 : c.dpi <= 600 ? 600 : 1200;
    e.yres = e.xres == 1200 ? 600 : e.xres;
    const SANE_Word w = SANE_FIX(paper.width), h = SANE_FIX(paper.height);
    e.width = unsigned(mm(w) * e.xres / 25.4);
    e.height = unsigned(e.yres * mm(h) / 25.4);
    // A sheet wider than the bed (216 mm for Automatic) starts at its edge.
    const SANE_Word margin = std::max<SANE_Word>(0, (SANE_FIX(215.9) - w) / 2);
    e.left = c.feeder ? unsigned(mm(margin) * e.xres / 25.4) : 0;
    const double ratio = double(c.dpi) / e.xres;
    e.out_width = c.dpi == int(e.xres) ? int(e.width) : int(e.width * ratio + 0.00001);
    e.out_height = c.dpi == int(e.xres) ? int(e.height) : int(ratio * e.height + 0.00001);
    e.doubled = e.xres == 1200;
    e.lines = e.doubled ? 2 * e.out_height : e.out_height;
    e.line_art = strcmp(c.mode, "Black & White") == 0;
    e.channels = strcmp(c.mode, "Color") == 0 ? 3 : 1;
    e.bytes_per_line = e.line_art ? (e.out_width + 7) / 8 : e.out_width * e.channels;
    return e;
}

// The rows or columns compared on a side of n pixels: all of them on a page
// compared whole, else the first and last eight and blocks of eight every
// `step` (a multiple of eight).
std::vector<unsigned> Sampled(int n, int step)
{
    std::set<unsigned> at;
    for (int i = 0; i < n; ++i) {
        const bool edge = i < 8 || i >= n - 8;
        if (edge || i % step < 8)
            at.insert(unsigned(i));
    }
    return {at.begin(), at.end()};
}

std::vector<unsigned> Edges(int n)
{
    return Sampled(n, 1 << 30);
}

std::vector<unsigned> All(int n)
{
    return Sampled(n, 8);
}

// The page as it is read: the lines of the rows compared kept whole, of
// every line the first and last eight pixels; each line's padding bits and,
// on a page of doubled rows, each line against the one before are checked as
// it arrives.
struct ReadPage {
    SANE_Parameters params{};
    SANE_Status end = SANE_STATUS_GOOD;
    size_t bytes = 0;
    int dirty_padding = 0;                  // line-art lines with a black bit past the last pixel
    int unequal_copies = 0;                 // doubled rows whose copies differ
    std::vector<std::vector<uint8_t>> kept; // by row (rows of the scaled page)
    std::vector<std::vector<uint8_t>> edge; // by line: the edge columns' samples
};

// One sample of a delivered line: 0 or 255 for black and white.
uint8_t SampleOf(const uint8_t *line, const Expected &e, unsigned x, int c)
{
    if (e.line_art)
        return (line[x / 8] & (0x80 >> (x % 8))) != 0 ? 0 : 255;
    return line[size_t(x) * e.channels + c];
}

// The bit the threshold rule surely gives a gray pixel: 0 black, 1 white,
// -1 for a gray it dithers. A pixel is black below its threshold; the rule
// draws thresholds from 128 up to 128 + 127 x strength / 100, or 127 where
// the dithering strength of the gray is 0.
int SureBit(int gray)
{
    const int strength = m_lpRandomScale[gray <= 127 ? gray : 255 - gray];
    const int lowest = strength == 0 ? 127 : 128;
    const int highest = strength == 0 ? 127 : 128 + 127 * strength / 100;
    return gray < lowest ? 0 : gray >= highest ? 1 : -1;
}

// Where a page differs from the reference: how many samples, by line and
// by column.
struct Differences {
    explicit Differences(const Expected &e)
        : by_line(size_t(e.lines)), by_column(size_t(e.out_width))
    {
    }
    void add(int line, unsigned x, int have, int want)
    {
        if (count++ == 0)
            first = "at " + std::to_string(x) + "," + std::to_string(line) + ": " +
                    std::to_string(have) + " for " + std::to_string(want);
        ++by_line[size_t(line)];
        ++by_column[x];
    }
    // The lines or columns that differ, the first few of them.
    static std::string Listed(const std::vector<int> &counts)
    {
        std::string out;
        int listed = 0, total = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
            if (counts[i] == 0)
                continue;
            if (++total <= 6)
                out += " " + std::to_string(i) + " (" + std::to_string(counts[i]) + ")";
            ++listed;
        }
        return std::to_string(listed) + " of " + std::to_string(counts.size()) + ":" + out +
               (total > 6 ? " ..." : "");
    }
    size_t count = 0, compared = 0;
    std::string first;
    std::vector<int> by_line, by_column;
};

// The page the simulator sent, decoded, as the reference scaler reads it.
struct SentPage {
    DecodedPage page;
    void pixel(unsigned x, unsigned y, uint8_t *out) const
    {
        memcpy(out, page.at(int(x), int(y)), size_t(page.channels));
    }
};

// Compares the page at the rows `ys` and columns `xs` of the scaled page.
// With `edge_columns` the samples come from the edge columns kept of every
// line, else from the rows kept.
void Compare(const Expected &e, const SentPage &sent, const ReadPage &got,
             const std::vector<unsigned> &xs, const std::vector<unsigned> &ys, bool edge_columns,
             Differences *diff)
{
    const auto pixel = [&](unsigned x, unsigned y, uint8_t *out) { sent.pixel(x, y, out); };
    const std::vector<uint8_t> ref =
        reference::scale_at(pixel, e.width, e.height, unsigned(e.channels), unsigned(e.out_width),
                            unsigned(e.out_height), xs, ys);
    for (size_t j = 0; j < ys.size(); ++j) {
        for (int copy = 0; copy < (e.doubled ? 2 : 1); ++copy) {
            const int line = e.doubled ? int(2 * ys[j]) + copy : int(ys[j]);
            for (size_t i = 0; i < xs.size(); ++i) {
                for (int c = 0; c < e.channels; ++c) {
                    int want = ref[(j * xs.size() + i) * size_t(e.channels) + size_t(c)];
                    int have;
                    if (edge_columns) {
                        // The first eight columns, then the last eight.
                        const size_t k = xs[i] < 8 ? xs[i] : 8 + (xs[i] - (e.out_width - 8));
                        have = got.edge[size_t(line)][k * size_t(e.channels) + size_t(c)];
                    } else {
                        have = SampleOf(got.kept[ys[j]].data() + size_t(copy) * e.bytes_per_line, e,
                                        xs[i], c);
                    }
                    if (e.line_art) {
                        const int bit = SureBit(want);
                        if (bit < 0)
                            continue;
                        want = bit == 1 ? 255 : 0;
                    }
                    ++diff->compared;
                    if (have != want)
                        diff->add(line, xs[i], have, want);
                }
            }
        }
    }
}

// The decoded page against the chart drawn at its size, on a lattice of
// about 100,000 pixels: the mean difference per channel.
double ChartLoss(const SentPage &sent)
{
    const DecodedPage &p = sent.page;
    const int step = std::max(1, int(sqrt(double(p.width) * p.height / 100000.0)));
    double total = 0;
    size_t count = 0;
    uint8_t drawn[3];
    for (int y = 0; y < p.height; y += step) {
        for (int x = 0; x < p.width; x += step) {
            tamrik_sim::ChartPixel(x, y, p.width, p.height, p.channels, drawn);
            for (int c = 0; c < p.channels; ++c)
                total += std::abs(int(p.at(x, y)[c]) - int(drawn[c]));
            count += size_t(p.channels);
        }
    }
    return count == 0 ? 1e9 : total / double(count);
}

class PixelTable : public ::testing::TestWithParam<PixelCase>
{
  protected:
    void SetUp() override
    {
        REQUIRE_BACKEND();
    }
};

// Reads the page started, keeping what the comparison needs.
ReadPage ReadStarted(Session &s, const Expected &e, const std::vector<unsigned> &rows)
{
    ReadPage page;
    page.params = s.params();
    if (page.params.bytes_per_line != e.bytes_per_line || page.params.lines != e.lines)
        return page;
    const size_t bpl = size_t(e.bytes_per_line);
    std::vector<bool> keep(size_t(e.out_height), false);
    for (unsigned r : rows)
        keep[r] = true;
    page.kept.resize(size_t(e.out_height));
    page.edge.resize(size_t(e.lines));
    const std::vector<unsigned> edges = Edges(e.out_width);
    std::vector<uint8_t> line(bpl), previous(bpl), buf(1 << 20);
    size_t in_line = 0;
    int number = 0;
    for (;;) {
        SANE_Int length = 0;
        page.end = sane_tamrik_read(s.handle, buf.data(), SANE_Int(buf.size()), &length);
        if (page.end != SANE_STATUS_GOOD)
            break;
        page.bytes += size_t(length);
        for (SANE_Int at = 0; at < length;) {
            const size_t n = std::min(bpl - in_line, size_t(length - at));
            if (number < e.lines)
                memcpy(&line[in_line], &buf[size_t(at)], n);
            at += SANE_Int(n);
            in_line += n;
            if (in_line < bpl)
                continue;
            in_line = 0;
            if (number < e.lines) {
                const int row = e.doubled ? number / 2 : number;
                if (e.line_art && e.out_width % 8 != 0 &&
                    (line[bpl - 1] & (0xFF >> (e.out_width % 8))) != 0)
                    ++page.dirty_padding;
                if (e.doubled && number % 2 == 1 && line != previous)
                    ++page.unequal_copies;
                if (keep[size_t(row)])
                    page.kept[size_t(row)].insert(page.kept[size_t(row)].end(), line.begin(),
                                                  line.end());
                std::vector<uint8_t> &edge = page.edge[size_t(number)];
                for (unsigned x : edges)
                    for (int c = 0; c < e.channels; ++c)
                        edge.push_back(SampleOf(line.data(), e, x, c));
                previous.swap(line);
            }
            ++number;
        }
    }
    return page;
}

TEST_P(PixelTable, EveryPaperSizeIsTheChartToTheLastRowAndColumn)
{
    const PixelCase &c = GetParam();
    SimulatedScanner sim;
    VELKOR_Scanner record = sim.record;
    snprintf(record.deviceURI, sizeof record.deviceURI, "socket://127.0.0.1");
    Session s(record);

    for (const Paper &paper : kPapers) {
        if (c.feeder && !paper.feeder)
            continue;
#ifdef TAMRIK_PIXEL_TABLE_SMALL_PAPERS
        // Under the sanitizers, where a page takes ten times as long, the
        // small sizes alone: the same code makes every size.
        if (paper.width > 150)
            continue;
#endif
        const std::string what = paper.name != nullptr ? paper.name : "Page Size Automatic";
        SCOPED_TRACE(what);
        const Expected e = Expect(c, paper);

        sim.model.set_sheets(1);
        s.set_string(OPT_SOURCE, c.feeder ? kFeeder : "Flatbed");
        s.set_string(OPT_MODE, c.mode);
        s.set_word(OPT_RESOLUTION, c.dpi);
        if (paper.name != nullptr) {
            s.set_string(OPT_PAPERSIZE, paper.name);
        } else {
            s.set_word(OPT_TL_X, 0);
            s.set_word(OPT_TL_Y, 0);
            s.set_word(OPT_BR_X, SANE_FIX(paper.width));
            s.set_word(OPT_BR_Y, SANE_FIX(paper.height));
        }
        ASSERT_EQ(s.start(), SANE_STATUS_GOOD);

        // What the device was asked, and what it sent.
        const SCANINFO info = sim.model.last_scan_info();
        EXPECT_EQ(info.nXResolution, e.xres);
        EXPECT_EQ(info.nYResoultion, e.yres);
        EXPECT_EQ(info.nXPosition, e.left);
        EXPECT_EQ(info.nYPosition, 0u);
        EXPECT_EQ(info.nXExtent, e.width);
        EXPECT_EQ(info.nYExtent, e.height);
        SentPage sent;
        ASSERT_TRUE(DecodeJpeg(sim.model.last_page(), &sent.page));
        ASSERT_EQ(sent.page.width, int(e.width));
        ASSERT_EQ(sent.page.height, int(e.height));
        ASSERT_EQ(sent.page.channels, e.channels);
        EXPECT_LE(ChartLoss(sent), kJpegLoss) << "the simulator did not send its chart";

        // The page's own size, and every byte of it.
        const size_t pixels = size_t(e.out_width) * size_t(e.out_height);
        const int step =
            pixels <= kWholePage ? 8 : 8 * int(ceil(sqrt(double(pixels) / double(kSampledPixels))));
        const std::vector<unsigned> xs = Sampled(e.out_width, step);
        const std::vector<unsigned> ys = Sampled(e.out_height, step);
        const ReadPage got = ReadStarted(s, e, ys);
        s.cancel();
        EXPECT_EQ(got.params.format, e.channels == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY);
        EXPECT_EQ(got.params.depth, e.line_art ? 1 : 8);
        EXPECT_EQ(got.params.last_frame, SANE_TRUE);
        EXPECT_EQ(got.params.pixels_per_line, e.out_width);
        ASSERT_EQ(got.params.bytes_per_line, e.bytes_per_line);
        ASSERT_EQ(got.params.lines, e.lines);
        ASSERT_EQ(got.end, SANE_STATUS_EOF);
        ASSERT_EQ(got.bytes, size_t(e.bytes_per_line) * size_t(e.lines));
        EXPECT_EQ(got.dirty_padding, 0) << "lines with black past the last pixel";
        EXPECT_EQ(got.unequal_copies, 0) << "rows of 1200 x 600 dpi not delivered twice";

        // The pixels: the blocks spread over the page (all of a small one),
        // the first and last rows whole, the first and last columns whole.
        Differences diff(e);
        Compare(e, sent, got, xs, ys, false, &diff);
        Compare(e, sent, got, All(e.out_width), Edges(e.out_height), false, &diff);
        Compare(e, sent, got, Edges(e.out_width), All(e.out_height), true, &diff);
        EXPECT_EQ(diff.count, 0u) << "samples that differ, of " << diff.compared << ", first "
                                  << diff.first << "; lines " << Differences::Listed(diff.by_line)
                                  << "; columns " << Differences::Listed(diff.by_column);
        // Black and white compares most of its pixels.
        EXPECT_GT(diff.compared, (xs.size() * ys.size() + 16 * size_t(e.lines)) / 2);
    }
}

// The table's lists are what a front end is offered: the resolutions of
// each source, to simple-scan as to other programs, and the paper sizes of
// each source (with "Custom", which keeps the area in force).
TEST(PixelTableLists, AreWhatTheBackendOffers)
{
    REQUIRE_BACKEND();
    const std::string program = gApplicationName;
    SimulatedScanner sim;
    for (const char *client : {"scanimage", "simple-scan"}) {
        SCOPED_TRACE(client);
        tamrik::RecogniseClientName(client);
        Session s(sim.record);
        for (bool feeder : {false, true}) {
            SCOPED_TRACE(feeder ? "feeder" : "flatbed");
            s.set_string(OPT_SOURCE, feeder ? kFeeder : "Flatbed");
            const SANE_Option_Descriptor *d =
                sane_tamrik_get_option_descriptor(s.handle, OPT_RESOLUTION);
            ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_WORD_LIST);
            const std::vector<int> offered(d->constraint.word_list + 1,
                                           d->constraint.word_list + 1 +
                                               d->constraint.word_list[0]);
            std::vector<int> listed;
            if (feeder)
                listed.assign(std::begin(kFeederResolutions), std::end(kFeederResolutions));
            else
                listed.assign(std::begin(kFlatbedResolutions), std::end(kFlatbedResolutions));
            EXPECT_EQ(offered, listed);

            d = sane_tamrik_get_option_descriptor(s.handle, OPT_PAPERSIZE);
            ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_STRING_LIST);
            std::vector<std::string> papers, table;
            for (const SANE_String_Const *name = d->constraint.string_list; *name != nullptr;
                 ++name)
                papers.push_back(*name);
            for (const Paper &paper : kPapers)
                if (paper.name != nullptr && (paper.feeder || !feeder))
                    table.push_back(paper.name);
            table.push_back("Custom");
            EXPECT_EQ(papers, table);
        }
    }
    tamrik::RecogniseClientName(program.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, PixelTable, ::testing::ValuesIn(AllCases()), CaseName);

} // namespace
