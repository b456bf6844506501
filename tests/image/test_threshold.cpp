/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "image/threshold.h"

namespace
{

// How often grey g comes out black over many draws, and the thresholds seen.
struct Draws {
    int black = 0;
    int total = 0;
    int min = 1000;
    int max = -1;
};

Draws draw(int grey, int n)
{
    Draws d;
    for (int k = 0; k < n; ++k) {
        const int t = CalcNewThreshold(grey);
        d.black += grey < t;
        d.min = std::min(d.min, t);
        d.max = std::max(d.max, t);
    }
    d.total = n;
    return d;
}

// Every threshold is 127 and nothing is drawn while the table is empty: the
// exit code of a check of the table as the process started, with the
// complaint on stderr.
int unfilled_table()
{
    srand(7);
    const int next = rand();
    srand(7);
    for (int g = 0; g < 256; ++g) {
        const int t = CalcNewThreshold(g);
        if (t != 127) {
            fprintf(stderr, "grey %d: threshold %d\n", g, t);
            return 1;
        }
    }
    if (rand() != next) {
        fputs("an empty table drew a random number\n", stderr);
        return 1;
    }
    return 0;
}

// The table stays filled once InitThresholdTable has run in a process, so
// the table a process starts with is looked at in a fresh run of this
// program, whatever cases ran here before.
TEST(Threshold, BeforeTheTableIsFilledEveryThresholdIs127)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(unfilled_table()), ::testing::ExitedWithCode(0), "");
}

TEST(Threshold, TableHoldsTheDitheringStrengths)
{
    InitThresholdTable();
    InitThresholdTable(); // idempotent
    const struct {
        int index, value;
    } rows[] = {{0, 0},    {1, 0},   {2, 1},   {15, 11}, {55, 42},  {64, 50},  {79, 96},  {80, 100},
                {85, 100}, {86, 91}, {95, 17}, {96, 21}, {100, 40}, {115, 83}, {127, 100}};
    for (const auto &r : rows)
        EXPECT_EQ(m_lpRandomScale[r.index], r.value) << r.index;
    long sum = 0;
    for (int v : m_lpRandomScale)
        sum += v;
    EXPECT_EQ(sum, 6107);
}

TEST(Threshold, GreyClassesFollowTheRandomBands)
{
    InitThresholdTable();
    srand(12345);
    // grey, black draws out of 128 equally likely r, threshold range
    const struct {
        int grey;
        int black_of_128;
        int min, max;
    } cases[] = {
        {0, 128, 127, 127},   {1, 128, 127, 127},   {254, 0, 127, 127},
        {255, 0, 127, 127},   {2, 128, 128, 129},   {100, 128, 128, 178},
        {127, 128, 128, 255}, {128, 127, 128, 255}, // black unless r = 0
        {140, 112, 128, 233},                       // black for r >= 16
        {170, 85, 128, 255},                        // scale 100: black when r > 42
        {175, 80, 128, 255},  {200, 0, 128, 181},   {253, 0, 128, 129},
    };
    const int n = 128 * 400;
    for (const auto &c : cases) {
        const Draws d = draw(c.grey, n);
        const double expected = c.black_of_128 / 128.0;
        EXPECT_NEAR(static_cast<double>(d.black) / n, expected, 0.02) << "grey " << c.grey;
        if (c.black_of_128 == 0 || c.black_of_128 == 128) {
            EXPECT_EQ(d.black, c.black_of_128 == 0 ? 0 : n) << "grey " << c.grey;
        }
        EXPECT_EQ(d.min, c.min) << "grey " << c.grey;
        EXPECT_EQ(d.max, c.max) << "grey " << c.grey;
    }
}

TEST(Threshold, OnlyTheFourExtremeGreysDrawNothing)
{
    InitThresholdTable();
    for (int g = 0; g < 256; ++g) {
        srand(99);
        const int first = rand();
        srand(99);
        CalcNewThreshold(g);
        const bool drew = rand() != first;
        const bool extreme = g <= 1 || g >= 254;
        EXPECT_EQ(drew, !extreme) << "grey " << g;
    }
}

TEST(Threshold, ValuesOutsideTheGreyRangeCountAsTheNearerEnd)
{
    InitThresholdTable();
    const struct {
        int value, as;
    } cases[] = {{-1, 0}, {-200, 0}, {INT_MIN, 0}, {256, 255}, {383, 255}, {INT_MAX, 255}};
    for (const auto &c : cases) {
        srand(5);
        const int got = CalcNewThreshold(c.value);
        const int next = rand();
        srand(5);
        EXPECT_EQ(got, CalcNewThreshold(c.as)) << c.value;
        EXPECT_EQ(next, rand()) << c.value << " draws as " << c.as << " does";
    }
}

// D(2n)[i][j] = 4 D(n)[i mod n][j mod n] + D(2)[i / n][j / n]
std::vector<std::vector<unsigned>> bayer(int size)
{
    std::vector<std::vector<unsigned>> d{{0}};
    const unsigned d2[2][2] = {{0, 2}, {3, 1}};
    for (int n = 1; n < size; n *= 2) {
        std::vector<std::vector<unsigned>> next(2 * n, std::vector<unsigned>(2 * n));
        for (int i = 0; i < 2 * n; ++i)
            for (int j = 0; j < 2 * n; ++j)
                next[i][j] = 4 * d[i % n][j % n] + d2[i / n][j / n];
        d = next;
    }
    return d;
}

TEST(Threshold, DitherMatricesAreTheBayerMatrices)
{
    const auto b16 = bayer(16), b8 = bayer(8);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            ASSERT_EQ(dither1[i][j], b16[i][j]) << i << "," << j;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            ASSERT_EQ(dither2[i][j], b8[i][j]) << i << "," << j;
    EXPECT_EQ(halftone[0][1], 53u);
    EXPECT_EQ(halftone[7][7], 62u);
}

} // namespace
