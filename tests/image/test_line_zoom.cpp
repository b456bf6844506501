/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Line zoom, line by line: this program defines the output hook, so every
// output line lands here (as it would in a host program's own hook).
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "image/line_zoom.h"

namespace
{

using Line = std::vector<uint8_t>;

struct Output {
    int row;
    Line data;
    int channels;
    const unsigned char *pointer;
};
std::vector<Output> gOut;

} // namespace

extern "C" void zoomLineCompleted(int row, unsigned char *outLineData, size_t outLength,
                                  int channels)
{
    gOut.push_back({row, Line(outLineData, outLineData + outLength), channels, outLineData});
}

namespace
{

// Feeds the lines of one page, from row 0, and returns what came out.
std::vector<Output> zoom_page(const std::vector<Line> &rows, int src, int dst, int channels,
                              bool zoom_in = true)
{
    gOut.clear();
    for (size_t r = 0; r < rows.size(); ++r)
        zoom(zoom_in, int(r), rows[r].data(), rows[r].size(), src, channels, dst);
    return gOut;
}

std::vector<int> rows_of(const std::vector<Output> &out)
{
    std::vector<int> rows;
    for (const Output &o : out)
        rows.push_back(o.row);
    return rows;
}

TEST(LineZoom, WithoutZoomInNothingComesOut)
{
    const std::vector<Line> rows(4, Line(8, 100));
    EXPECT_TRUE(zoom_page(rows, 600, 300, 1, false).empty());
    EXPECT_TRUE(zoom_page(rows, 300, 300, 1, false).empty());
}

TEST(LineZoom, EqualResolutionsHandOnEachLineAsItIs)
{
    const std::vector<Line> rows = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    const auto out = zoom_page(rows, 300, 300, 3);
    ASSERT_EQ(out.size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(out[r].row, int(r));
        EXPECT_EQ(out[r].data, rows[r]);
        EXPECT_EQ(out[r].pointer, rows[r].data()) << "the caller's own line";
        EXPECT_EQ(out[r].channels, 3);
    }
}

// 600 -> 300: every second line completes an output line, which is the line
// smoothed 1-2-1 across (the last pixel from its left neighbour and itself)
// and averaged with the same of the line before.
TEST(LineZoom, HalfResolutionBlendsEachOutputLineWithTheLineBefore)
{
    const std::vector<Line> rows = {
        {10, 20, 30, 40, 50, 60, 70, 80},         // stored
        {100, 110, 120, 130, 140, 150, 160, 170}, // output row 0
        {0, 0, 0, 0, 0, 0, 0, 0},                 // stored
        {200, 200, 200, 200, 200, 200, 200, 201}, // output row 1
    };
    const auto out = zoom_page(rows, 600, 300, 1);
    ASSERT_EQ(rows_of(out), (std::vector<int>{0, 1}));
    // Pixel 0 of row 0: (25 + 55 + 30 = 110, and 2.5 + 10 + 7.5 = 20) -> 65;
    // pixel 3: (85 + 80 = 165, and 40 + 35 = 75) -> 120.
    EXPECT_EQ(out[0].data, (Line{65, 85, 105, 120}));
    EXPECT_EQ(out[1].data, (Line{100, 100, 100, 100}));
    EXPECT_EQ(out[0].channels, 1);

    // Three channels side by side, each its own.
    const std::vector<Line> colour = {Line(24, 0),
                                      {10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30,
                                       10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30}};
    const auto rgb = zoom_page(colour, 600, 300, 3);
    ASSERT_EQ(rgb.size(), 1u);
    EXPECT_EQ(rgb[0].data, (Line{5, 10, 15, 5, 10, 15, 5, 10, 15, 5, 10, 15}));
}

// 300 -> 200: rows 0, 3, 6 complete no output line; rows 1 and 2 both do,
// and both are blended with row 0.
TEST(LineZoom, TwoThirdsBlendsTwoOutputLinesWithTheSameStoredLine)
{
    const std::vector<Line> rows = {Line(9, 30),  Line(9, 90),  Line(9, 150),
                                    Line(9, 210), Line(9, 250), Line(9, 10)};
    const auto out = zoom_page(rows, 300, 200, 1);
    ASSERT_EQ(rows_of(out), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(out[0].data, Line(6, 60));  // (90 + 30) / 2
    EXPECT_EQ(out[1].data, Line(6, 90));  // (150 + 30) / 2
    EXPECT_EQ(out[2].data, Line(6, 230)); // (250 + 210) / 2
    EXPECT_EQ(out[3].data, Line(6, 110)); // (10 + 210) / 2

    // 8 pixels of 3 channels make 16 bytes but 5 pixels: the last byte is 0.
    const auto odd = zoom_page({Line(24, 40), Line(24, 40)}, 300, 200, 3);
    ASSERT_EQ(odd.size(), 1u);
    Line want(15, 40);
    want.push_back(0);
    EXPECT_EQ(odd[0].data, want);
}

// Enlargement: every output line once, in order, each a whole line in
// which every input pixel covers the output pixels of its span.
TEST(LineZoom, EnlargementRepeatsPixelsAndLinesOverWhatTheyCover)
{
    const std::vector<Line> rows = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    const auto doubled = zoom_page(rows, 300, 600, 1);
    ASSERT_EQ(rows_of(doubled), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(doubled[0].data, (Line{1, 1, 2, 2, 3, 3, 4, 4}));
    EXPECT_EQ(doubled[1].data, doubled[0].data);
    EXPECT_EQ(doubled[3].data, (Line{5, 5, 6, 6, 7, 7, 8, 8}));

    // 200 -> 300: input rows cover output rows [0, 1), [1, 3), [3, 4) and
    // input pixels output pixels [0, 1), [1, 3), [3, 4), [4, 6).
    const std::vector<Line> colour = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                      Line(12, 50),
                                      {0, 0, 0, 9, 9, 9, 0, 0, 0, 9, 9, 9}};
    const auto out = zoom_page(colour, 200, 300, 3);
    ASSERT_EQ(rows_of(out), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(out[0].data, (Line{1, 2, 3, 4, 5, 6, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10, 11, 12}));
    EXPECT_EQ(out[1].data, Line(18, 50));
    EXPECT_EQ(out[2].data, Line(18, 50));
    EXPECT_EQ(out[3].data, (Line{0, 0, 0, 9, 9, 9, 9, 9, 9, 0, 0, 0, 9, 9, 9, 9, 9, 9}));
    EXPECT_EQ(out[3].channels, 3);
}

TEST(LineZoom, ImpossibleArgumentsProduceNothing)
{
    const Line line(12, 77);
    const struct {
        const char *what;
        int src, dst, channels;
    } cases[] = {
        {"no channels, reduction", 600, 300, 0},
        {"no channels, equal", 300, 300, 0},
        {"negative channels", 600, 300, -3},
        {"source resolution 0", 0, 300, 1},
        {"destination resolution 0", 300, 0, 1},
        {"negative resolutions", -300, -300, 1},
        {"resolutions beyond the positions", 1, INT_MAX, 1},
    };
    for (const auto &c : cases) {
        gOut.clear();
        for (int row = 0; row < 4; ++row)
            zoom(true, row, line.data(), line.size(), c.src, c.channels, c.dst);
        EXPECT_TRUE(gOut.empty()) << c.what;
    }

    // A reduced line whose stored partner has another length.
    gOut.clear();
    const Line longer(20, 77);
    zoom(true, 0, line.data(), line.size(), 600, 1, 300);
    zoom(true, 1, longer.data(), longer.size(), 600, 1, 300);
    EXPECT_TRUE(gOut.empty());
}

} // namespace
