/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "image/resampling.h"

namespace
{

// Three strictnesses of check: the table is compared exactly because its results are meant to be
// fixed to the bit at centres, knots and outside the support; interior values get a tolerance of
// 1e-15; the last two checks are exact again.
TEST(Kernels, ValuesAtTheCentreTheKnotsAndBeyondTheSupport)
{
    const struct {
        FilterFunc f;
        double x, want;
        const char *what;
    } rows[] = {
        {sinc, 0.0, 1.0, "sinc(0)"},
        {sinc, 1.0, sin(M_PI) / M_PI, "sinc(1)"},
        {Lanczos3Filter, 0.0, 1.0, "lanczos(0)"},
        {Lanczos3Filter, 3.0, 0.0, "lanczos(3)"},
        {Lanczos3Filter, -3.5, 0.0, "lanczos(-3.5)"},
        {BoxFilter, 0.5, 1.0, "box(0.5)"},
        {BoxFilter, -0.5, 1.0, "box(-0.5)"},
        {BoxFilter, 0.5000001, 0.0, "box(0.5+)"},
        {BilinearFilter, 0.25, 0.75, "bilinear(0.25)"},
        {BilinearFilter, -1.0, 0.0, "bilinear(-1)"},
        {BicubicFilter, 0.0, 0.8888888888888888, "bicubic(0) = p0"},
        {BicubicFilter, 2.0, 0.0, "bicubic(2)"},
        {CatmullRomFilter, 0.0, 1.0, "catmull-rom(0)"},
        {CatmullRomFilter, -2.0, 0.0, "catmull-rom(-2)"},
        {CatmullRomFilter, 2.0, 0.0, "catmull-rom(2)"},
        {BSplineFilter, 0.0, 4.0 / 6.0, "b-spline(0)"},
        {BSplineFilter, 2.0, 0.0, "b-spline(2)"},
        {BlackmanFilter, 0.51, 0.0, "blackman(0.51)"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.f(r.x), r.want) << r.what;

    // Values inside the intervals, against the closed forms.
    EXPECT_NEAR(BicubicFilter(1.0), 1.0 / 18, 1e-15);
    // A negative argument goes into the closed form as its absolute value, 0.5, so this checks
    // symmetry too; the result is about 0.5347.
    EXPECT_NEAR(BicubicFilter(-0.5), 7.0 / 6 * 0.125 - 2 * 0.25 + 8.0 / 9, 1e-15);
    EXPECT_NEAR(BicubicFilter(1.5), -7.0 / 18 * 3.375 + 2 * 2.25 - 10.0 / 3 * 1.5 + 16.0 / 9,
                1e-15);
    EXPECT_NEAR(CatmullRomFilter(-1.5), -0.0625, 1e-15);
    EXPECT_NEAR(CatmullRomFilter(1.5), -0.0625, 1e-15);
    EXPECT_NEAR(CatmullRomFilter(0.5), 0.5625, 1e-15);
    EXPECT_NEAR(CatmullRomFilter(-0.5), 0.5625, 1e-15);
    // On the outer interval the expected value is (2 - x)^3 / 6, here 0.5^3 / 6.
    EXPECT_NEAR(BSplineFilter(1.5), 0.125 / 6, 1e-15);
    EXPECT_EQ(BlackmanFilter(0.0), 0.42 + 0.5 + 0.08);
    // The cosine of a quarter turn is not exactly zero in floating point, hence a tolerance here
    // but not at 0.
    EXPECT_NEAR(BlackmanFilter(0.25), 0.42 - 0.08, 1e-15);
    // This is sinc(x) * sinc(x / 3) written out for x = 1.5, so the second factor is taken at 0.5.
    EXPECT_NEAR(Lanczos3Filter(1.5),
                sin(1.5 * M_PI) / (1.5 * M_PI) * sin(0.5 * M_PI) / (0.5 * M_PI), 1e-15);
    // The bit patterns of the nested forms, not of the textbook polynomials.
    const double a = 0.3;
    // Regrouping the terms would be equal in algebra but can round differently, so the order of
    // operations here must stay as the kernel has it.
    EXPECT_EQ(BicubicFilter(a), 0.8888888888888888 + (a * a) * (-2.0 + 1.1666666666666667 * a));
    const double b = 1.7;
    EXPECT_EQ(BicubicFilter(-b),
              1.7777777777777777 + b * (-3.3333333333333335 + b * (2.0 + -0.3888888888888889 * b)));
}

TEST(Kernels, WidthTable)
{
    const struct {
        FilterFunc f;
        double width;
    } rows[] = {{BoxFilter, 0.5},      {BilinearFilter, 1.0},
                {BicubicFilter, 2.0},  {CatmullRomFilter, 2.0},
                {Lanczos3Filter, 3.0}, {BSplineFilter, 2.0},
                {BlackmanFilter, 0.5}, {sinc, 0.0}};
    // sinc is expected to report width 0.0 although sinc(0) is 1, so it can't serve as a table
    // kernel through this lookup.
    for (const auto &r : rows)
        EXPECT_EQ(GetFilterWidth(r.f), r.width);
    // Pins the position of an entry, so reordering the map fails here even if every lookup by
    // function still works.
    EXPECT_EQ(filterWidthMap[4].func, Lanczos3Filter);
}

TEST(Helpers, ClampTestsTheUpperBoundFirstAndSwapExchanges)
{
    EXPECT_EQ(clamp(300, 0, 255), 255);
    EXPECT_EQ(clamp(-4, 0, 255), 0);
    EXPECT_EQ(clamp(128, 0, 255), 128);
    // With crossed bounds the order of the tests shows: 5 > 3 gives 3, while testing the lower
    // bound first would give 10.
    EXPECT_EQ(clamp(5, 10, 3), 3);
    int x = 7, y = -123456;
    inplace_swap(&x, &y);
    EXPECT_EQ(x, -123456);
    EXPECT_EQ(y, 7);
}

// A table as a readable list, for comparison.
std::string boundaries(WeightsTableHandle t, unsigned int pos)
{
    // The right boundary is exclusive: "3..6" means samples 3, 4 and 5. Weight indices count from
    // the left boundary, not from the start of the line.
    return std::to_string(WeightsTableGetLeftBoundary(t, pos)) + ".." +
           std::to_string(WeightsTableGetRightBoundary(t, pos));
}

TEST(WeightTables, EqualSizeWithTheCubicSmoothsSlightly)
{
    WeightsTableHandle t = WeightsTableInit(BicubicFilter, 10, 10);
    EXPECT_EQ(t.m_WindowSize, 5u);
    EXPECT_EQ(t.m_LineLength, 10u);
    const double k1 = BicubicFilter(1.0), k0 = BicubicFilter(0.0);
    // Summed in sample order, since rounding depends on it. In exact arithmetic this is 1/18 +
    // 16/18 + 1/18 = 1. The 0.0 is the sample at distance 2, which is cut afterwards.
    const double total = k1 + k0 + k1 + 0.0;
    ASSERT_NE(total, 1.0) << "the sum is not exactly one, so the weights are divided";
    EXPECT_EQ(boundaries(t, 4), "3..6"); // u-1 .. u+3, the trailing 0 cut
    EXPECT_EQ(WeightsTableGetWeight(t, 4, 0), k1 / total);
    EXPECT_EQ(WeightsTableGetWeight(t, 4, 1), k0 / total);
    EXPECT_EQ(WeightsTableGetWeight(t, 4, 2), k1 / total);

    // Sample -1 doesn't exist, so only 16/18 and 1/18 remain; divided by their sum, 17/18, they
    // become 16/17 and 1/17.
    EXPECT_EQ(boundaries(t, 0), "0..2");
    EXPECT_EQ(WeightsTableGetWeight(t, 0, 0), k0 / (k0 + k1));
    EXPECT_EQ(WeightsTableGetWeight(t, 0, 1), k1 / (k0 + k1));
    EXPECT_NEAR(WeightsTableGetWeight(t, 0, 0), 16.0 / 17, 1e-15);
    EXPECT_NEAR(WeightsTableGetWeight(t, 0, 1), 1.0 / 17, 1e-15);
    EXPECT_EQ(boundaries(t, 9), "8..10");
    WeightsTableRelease(t);
}

TEST(WeightTables, HalvingStretchesTheKernel)
{
    // The destination size comes before the source size. The scale is 16 / 8 = 2, so the cubic's
    // width of 2 becomes 4 and the window 2 * 4 + 1 = 9.
    WeightsTableHandle t = WeightsTableInit(BicubicFilter, 8, 16);
    EXPECT_EQ(t.m_WindowSize, 9u);
    // Position 4: centre 9.0, samples 5..12 with kernel arguments scaled by
    // 0.5 and weights by 0.5 before the division by their sum.
    EXPECT_EQ(boundaries(t, 4), "5..13");
    double w[8], total = 0;
    for (int i = 0; i < 8; ++i) {
        // Sample i has its centre at 5 + i + 0.5, so the distances run from -3.5 to 3.5 and the
        // kernel arguments from -1.75 to 1.75.
        w[i] = 0.5 * BicubicFilter(0.5 * ((5 + i + 0.5) - 9.0));
        total += w[i];
    }
    // The division is skipped when the sum is exactly 1.0, and the exact comparison has to follow
    // the same rule.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(WeightsTableGetWeight(t, 4, i), total != 1.0 ? w[i] / total : w[i]) << i;
    // The ends are cut to the line and renormalised.
    EXPECT_EQ(WeightsTableGetLeftBoundary(t, 0), 0u);
    EXPECT_EQ(WeightsTableGetRightBoundary(t, 7), 16u);
    for (unsigned int pos : {0u, 7u}) {
        double sum = 0;
        for (unsigned int i = 0;
             i < WeightsTableGetRightBoundary(t, pos) - WeightsTableGetLeftBoundary(t, pos); ++i)
            sum += WeightsTableGetWeight(t, pos, i);
        EXPECT_NEAR(sum, 1.0, 1e-15) << pos;
    }
    WeightsTableRelease(t);
}

TEST(WeightTables, BoxOnEnlargementTakesOneSampleWhole)
{
    WeightsTableHandle t = WeightsTableInit(BoxFilter, 17, 5);
    for (unsigned int u = 0; u < 17; ++u) {
        ASSERT_EQ(WeightsTableGetRightBoundary(t, u) - WeightsTableGetLeftBoundary(t, u), 1u) << u;
        EXPECT_EQ(WeightsTableGetWeight(t, u, 0), 1.0) << u;
        // The centre (u + 0.5) * 5 / 17 equals (2u + 1) * 5 / 34, and integer division floors it:
        // u = 8 gives 85 / 34, sample 2. As the numerator is odd, no centre falls on the edge
        // between two samples, where the box would accept both.
        EXPECT_EQ(WeightsTableGetLeftBoundary(t, u), (2 * u + 1) * 5 / 34) << u; // nearest sample
    }
    WeightsTableRelease(t);
}

TEST(WeightTables, EveryKernelAndSizeKeepsTheInvariants)
{
    const FilterFunc kernels[] = {BoxFilter,      BilinearFilter, BicubicFilter, CatmullRomFilter,
                                  Lanczos3Filter, BSplineFilter,  BlackmanFilter};
    // Each size is paired with each other and itself, covering enlargement, reduction, equal sizes
    // and lines of one sample.
    const unsigned int sizes[] = {1, 2, 3, 5, 7, 16, 33, 100, 301};
    for (FilterFunc f : kernels)
        for (unsigned int src : sizes)
            for (unsigned int dst : sizes) {
                WeightsTableHandle t = WeightsTableInit(f, dst, src);
                ASSERT_NE(t.m_WeightTable, nullptr);
                // Only reduction stretches the kernel: the cubic from 301 to 100 has width 6.02,
                // rounded up to 7, and a window of 15.
                const double width = GetFilterWidth(f) * (dst < src ? double(src) / dst : 1.0);
                EXPECT_EQ(t.m_WindowSize, 2u * (unsigned)ceil(width) + 1);
                for (unsigned int u = 0; u < dst; ++u) {
                    const unsigned int l = WeightsTableGetLeftBoundary(t, u);
                    const unsigned int r = WeightsTableGetRightBoundary(t, u);
                    ASSERT_LE(l, r);
                    ASSERT_LE(r, src);
                    ASSERT_LE(r - l, t.m_WindowSize);
                    // The guard also keeps the unsigned index r - l - 1 from wrapping round when a
                    // window is empty, which the checks above permit.
                    if (r - l > 1) {
                        EXPECT_NE(WeightsTableGetWeight(t, u, r - l - 1), 0.0)
                            << "trailing zero left at " << u << ", " << src << " -> " << dst;
                    }
                }
                WeightsTableRelease(t);
            }
}

} // namespace
