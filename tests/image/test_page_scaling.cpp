/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "image/page_scaler.h"
#include "image/resampling.h"
#include "reference_scaler.h"
#include "tests/image/scaling_pages.h"

namespace
{

using scaling_pages::first_difference;
using scaling_pages::Page;
using scaling_pages::test_page;

struct Case {
    unsigned int sw, sh, dw, dh;
    const char *what;
};

// Reduction and enlargement in each axis, alone and together, at odd sizes;
// small pages that fill no strip of rows or block of samples; pages wide
// enough to be cut into several chunks of columns; heights reduced so far
// that few destination rows, or none, share their source rows.
const Case kCases[] = {
    {37, 29, 23, 19, "both shrink"},
    {37, 29, 61, 47, "both grow"},
    {37, 29, 23, 29, "width shrinks"},
    {37, 29, 61, 29, "width grows"},
    {37, 29, 37, 17, "height shrinks"},
    {37, 29, 37, 53, "height grows"},
    {37, 29, 23, 53, "width shrinks, height grows"},
    {37, 29, 61, 17, "width grows, height shrinks"},
    {1, 1, 5, 3, "single pixel grows"},
    {7, 1, 3, 1, "single row shrinks"},
    {1, 9, 1, 4, "single column shrinks"},
    {5, 3, 2, 1, "to almost nothing"},
    {2, 2, 1, 1, "to a single pixel"},
    {1201, 19, 401, 13, "wide, 1/3"},
    {901, 41, 601, 27, "wide, 2/3"},
    {333, 13, 667, 25, "wide, doubled"},
    {64, 64, 32, 32, "even halves"},
    {70, 200, 45, 20, "height to a tenth"},
    {37, 300, 23, 4, "height to a sliver"},
};

// Every case in one and three channels: its test page and what the plain
// algorithm makes of it, handed to check.
template <class Check> void ForEachCase(unsigned int seed, Check check)
{
    for (const Case &k : kCases) {
        for (unsigned int ch : {1u, 3u}) {
            const Page src = test_page(k.sw, k.sh, ch, seed++);
            Page want(size_t(k.dw) * k.dh * ch, 0x5a);
            reference::scale(src.data(), k.sw, k.sh, ch, want.data(), k.dw, k.dh);
            check(k, ch, src, want);
        }
    }
}

TEST(PageScaling, FastPassesMatchThePlainAlgorithmBitForBit)
{
    ForEachCase(1, [](const Case &k, unsigned int ch, const Page &src, const Page &want) {
        // Every thread count, with the processor's vector instructions and
        // with the portable form of the passes.
        for (unsigned int threads : {1u, 3u, 0u})
            for (bool portable : {false, true}) {
                Page got(want.size(), 0xa5);
                imageproc::ScaleOptions opt;
                opt.threads = threads;
                opt.portable = portable;
                ASSERT_EQ(
                    imageproc::ScalePage(src.data(), k.sw, k.sh, ch, got.data(), k.dw, k.dh, opt),
                    SCAN_STATUS_GOOD);
                EXPECT_EQ(first_difference(got, want, k.dw, ch), "")
                    << k.what << ", " << ch << " channel(s), " << threads << " thread(s)"
                    << (portable ? ", portable" : "");
            }
    });
}

// The reference worked out at chosen rows and columns (as the scan tests
// check big pages) gives the samples of the whole reference page there.
TEST(PageScaling, TheReferenceAtChosenPlacesIsTheWholeReference)
{
    ForEachCase(100, [](const Case &k, unsigned int ch, const Page &src, const Page &whole) {
        // Every other column and every third row, the last ones among them.
        std::vector<unsigned int> xs, ys;
        for (unsigned int x = 0; x < k.dw; x += 2)
            xs.push_back(x);
        if (xs.back() != k.dw - 1)
            xs.push_back(k.dw - 1);
        for (unsigned int y = 0; y < k.dh; y += 3)
            ys.push_back(y);
        if (ys.back() != k.dh - 1)
            ys.push_back(k.dh - 1);
        const auto pixel = [&](unsigned int x, unsigned int y, uint8_t *out) {
            memcpy(out, &src[(size_t(y) * k.sw + x) * ch], ch);
        };
        const Page got = reference::scale_at(pixel, k.sw, k.sh, ch, k.dw, k.dh, xs, ys);
        for (size_t j = 0; j < ys.size(); ++j)
            for (size_t i = 0; i < xs.size(); ++i)
                for (unsigned int c = 0; c < ch; ++c)
                    ASSERT_EQ(got[(j * xs.size() + i) * ch + c],
                              whole[(size_t(ys[j]) * k.dw + xs[i]) * ch + c])
                        << k.what << ", " << ch << " channel(s), at " << xs[i] << "," << ys[j];
    });
}

TEST(PageScaling, ExportedEntryPointScalesLikeTheEngine)
{
    const Page src = test_page(101, 77, 3, 9);
    Page want(67 * 51 * 3), got(67 * 51 * 3);
    reference::scale(src.data(), 101, 77, 3, want.data(), 67, 51);
    ScaleDownPage(const_cast<uint8_t *>(src.data()), 101, 77, 3, got.data(), 67, 51);
    EXPECT_EQ(first_difference(got, want, 67, 3), "");
    EXPECT_EQ(ScaleDownPageChecked(src.data(), 101, 77, 3, got.data(), 67, 51), SCAN_STATUS_GOOD);
    EXPECT_EQ(first_difference(got, want, 67, 3), "");
    EXPECT_TRUE(
        ResizeEngineScale(const_cast<uint8_t *>(src.data()), 101, 77, 3, got.data(), 67, 51));
}

TEST(PageScaling, SinglePassesMatchThePlainPasses)
{
    // The passes on their own, with kernels the page scaler does not pick.
    const Page src = test_page(45, 31, 3, 4);
    for (FilterFunc f : {BoxFilter, BilinearFilter, CatmullRomFilter, BSplineFilter}) {
        Page want(20 * 31 * 3), got(20 * 31 * 3);
        reference::horizontal(f, src.data(), 31, 45, 3, want.data(), 20);
        ASSERT_TRUE(ResizeEngineHorizontalFilter(f, const_cast<uint8_t *>(src.data()), 31, 45, 3,
                                                 got.data(), 20));
        EXPECT_EQ(first_difference(got, want, 20, 3), "");
        Page wantv(45 * 70 * 3), gotv(45 * 70 * 3);
        reference::vertical(f, src.data(), 45, 31, 3, wantv.data(), 70);
        ASSERT_TRUE(ResizeEngineVerticalFilter(f, const_cast<uint8_t *>(src.data()), 45, 31, 3,
                                               gotv.data(), 70));
        EXPECT_EQ(first_difference(gotv, wantv, 45, 3), "");
    }
}

// The vertical pass of the plain algorithm with the taps added in reverse:
// the same weights, another order of additions.
Page reversed_vertical(const Page &src, unsigned int w, unsigned int h, unsigned int ch)
{
    WeightsTableHandle t = WeightsTableInit(BicubicFilter, h, h);
    Page out(src.size());
    const size_t pitch = size_t(w) * ch;
    for (unsigned int y = 0; y < h; ++y) {
        const unsigned int top = WeightsTableGetLeftBoundary(t, y);
        const unsigned int n = WeightsTableGetRightBoundary(t, y) - top;
        for (size_t j = 0; j < pitch; ++j) {
            double sum = 0;
            for (unsigned int i = n; i-- > 0;)
                sum += WeightsTableGetWeight(t, y, i) * src[(top + i) * pitch + j];
            out[y * pitch + j] = (uint8_t)clamp((int)(sum + 0.5), 0, 255);
        }
    }
    WeightsTableRelease(t);
    return out;
}

TEST(PageScaling, SamplesOnTheRoundingEdgeFollowThePlainOrderOfAdditions)
{
    // At equal size the cubic gives interior weights proportional to 1, 16
    // and 1 (over 18). Columns where every s[y-1] + 16 s[y] + s[y+1] is 9
    // modulo 18 have exact sums of the form k + 0.5, so the last bit of the
    // computed sum decides the rounding, and another order of additions
    // shows in the bytes.
    const unsigned int w = 41, h = 67;
    std::mt19937 rng(11);
    for (unsigned int ch : {1u, 3u}) {
        Page src(size_t(w) * h * ch);
        const size_t pitch = size_t(w) * ch;
        for (size_t j = 0; j < pitch; ++j) {
            src[j] = uint8_t(rng() % 256);
            src[pitch + j] = uint8_t(rng() % 256);
            for (unsigned int y = 2; y < h; ++y) {
                const int need =
                    ((9 - src[(y - 2) * pitch + j] - 16 * src[(y - 1) * pitch + j]) % 18 + 18) % 18;
                src[y * pitch + j] = uint8_t(need + 18 * (rng() % 14));
            }
        }
        Page want(src.size());
        reference::vertical(BicubicFilter, src.data(), w, h, ch, want.data(), h);
        ASSERT_NE(first_difference(reversed_vertical(src, w, h, ch), want, w, ch), "")
            << "the page does not tell one order of additions from another";
        for (bool portable : {false, true}) {
            imageproc::ScaleOptions opt;
            opt.portable = portable;
            Page got(src.size());
            ASSERT_TRUE(
                imageproc::VerticalPass(BicubicFilter, src.data(), w, h, ch, got.data(), h, opt));
            EXPECT_EQ(first_difference(got, want, w, ch), "")
                << ch << (portable ? " portable" : "");
        }

        // The same columns turned into rows, for the horizontal pass.
        Page rows(src.size()), want_rows(src.size()), got_rows(src.size());
        for (unsigned int y = 0; y < h; ++y)
            for (unsigned int x = 0; x < w; ++x)
                for (unsigned int c = 0; c < ch; ++c)
                    rows[(size_t(x) * h + y) * ch + c] = src[(size_t(y) * w + x) * ch + c];
        reference::horizontal(BicubicFilter, rows.data(), w, h, ch, want_rows.data(), h);
        for (bool portable : {false, true}) {
            imageproc::ScaleOptions opt;
            opt.portable = portable;
            ASSERT_TRUE(imageproc::HorizontalPass(BicubicFilter, rows.data(), w, h, ch,
                                                  got_rows.data(), h, opt));
            EXPECT_EQ(first_difference(got_rows, want_rows, h, ch), "")
                << ch << (portable ? " portable" : "");
        }
    }
}

TEST(PageScaling, UniformPageStaysUniform)
{
    for (const Case &k : kCases) {
        if (k.sw == k.dw && k.sh == k.dh)
            continue;
        for (unsigned int ch : {1u, 3u})
            for (uint8_t v : {0, 1, 77, 254, 255}) {
                const Page src(size_t(k.sw) * k.sh * ch, v);
                Page dst(size_t(k.dw) * k.dh * ch, uint8_t(v ^ 0xff));
                ScaleDownPage(const_cast<uint8_t *>(src.data()), k.sw, k.sh, ch, dst.data(), k.dw,
                              k.dh);
                EXPECT_EQ(dst, Page(dst.size(), v)) << k.what << " value " << int(v);
            }
    }
}

TEST(PageScaling, OvershootIsClampedAtBothEnds)
{
    // Narrow black and white bars, enlarged with the three-lobe kernel and
    // reduced with the cubic: the raw sums leave 0..255 on both sides.
    Page src(40, 255);
    for (int x = 8; x < 11; ++x)
        src[x] = 0;
    for (int x = 20; x < 40; ++x)
        src[x] = (x >= 28 && x < 31) ? 255 : 0;
    for (auto [dw, filter] : {std::pair<unsigned, FilterFunc>{97, Lanczos3Filter},
                              std::pair<unsigned, FilterFunc>{27, BicubicFilter}}) {
        Page dst(dw);
        ScaleDownPage(src.data(), 40, 1, 1, dst.data(), (int)dw, 1);
        WeightsTableHandle t = WeightsTableInit(filter, dw, 40);
        bool above = false, below = false;
        for (unsigned int x = 0; x < dw; ++x) {
            double sum = 0;
            const unsigned int left = WeightsTableGetLeftBoundary(t, x);
            for (unsigned int i = 0; i < WeightsTableGetRightBoundary(t, x) - left; ++i)
                sum += WeightsTableGetWeight(t, x, i) * src[left + i];
            if (sum + 0.5 >= 256) {
                above = true;
                EXPECT_EQ(dst[x], 255) << x;
            }
            if (sum + 0.5 < 0) {
                below = true;
                EXPECT_EQ(dst[x], 0) << x;
            }
        }
        WeightsTableRelease(t);
        EXPECT_TRUE(above && below) << dw << ": the page does not overshoot; pick sharper edges";
    }
}

TEST(PageScaling, EqualSizesLeaveTheDestinationAlone)
{
    const Page src = test_page(13, 11, 3, 2);
    Page dst(src.size(), 0x33);
    ScaleDownPage(const_cast<uint8_t *>(src.data()), 13, 11, 3, dst.data(), 13, 11);
    EXPECT_EQ(dst, Page(src.size(), 0x33));
}

TEST(PageScaling, InvalidArgumentsWriteNothing)
{
    const Page src = test_page(13, 11, 3, 2);
    Page dst(64 * 64 * 4, 0x33);
    const struct {
        int sw, sh, ch, dw, dh;
    } bad[] = {{13, 11, 2, 7, 5},  {13, 11, 4, 7, 5},  {13, 11, 0, 7, 5}, {13, 11, 3, 0, 5},
               {13, 11, 3, 7, -1}, {-13, 11, 1, 7, 5}, {13, 0, 1, 7, 5}};
    for (const auto &b : bad) {
        EXPECT_EQ(ScaleDownPageChecked(src.data(), b.sw, b.sh, b.ch, dst.data(), b.dw, b.dh),
                  SCAN_STATUS_INVAL)
            << b.sw << "x" << b.sh << "x" << b.ch << " -> " << b.dw << "x" << b.dh;
        ScaleDownPage(const_cast<uint8_t *>(src.data()), b.sw, b.sh, b.ch, dst.data(), b.dw, b.dh);
    }
    EXPECT_EQ(dst, Page(dst.size(), 0x33));
}

// Records what the scaler asks for its intermediate image.
size_t gRequested;
int gRequests;
void *refuse(size_t bytes)
{
    gRequested = bytes;
    ++gRequests;
    return nullptr;
}

TEST(PageScaling, IntermediateImageIsSizedToTheFirstPassAndItsLackIsReported)
{
    const Page src = test_page(37, 29, 3, 5);
    const struct {
        unsigned int dw, dh;
        int requests;
        size_t bytes;
        SCAN_Status status;
    } rows[] = {
        {23, 19, 1, 23 * 29 * 3, SCAN_STATUS_NO_MEM}, // width shrinks first: dst_w x src_h
        {61, 47, 1, 37 * 47 * 3, SCAN_STATUS_NO_MEM}, // height grows first: src_w x dst_h
        {61, 17, 1, 37 * 17 * 3, SCAN_STATUS_NO_MEM},
        {23, 29, 0, 0, SCAN_STATUS_GOOD}, // one pass, no intermediate
        {37, 17, 0, 0, SCAN_STATUS_GOOD},
        {61, 29, 0, 0, SCAN_STATUS_GOOD},
    };
    for (const auto &r : rows) {
        gRequested = 0;
        gRequests = 0;
        imageproc::ScaleOptions opt;
        opt.allocate = refuse;
        Page dst(size_t(r.dw) * r.dh * 3);
        EXPECT_EQ(imageproc::ScalePage(src.data(), 37, 29, 3, dst.data(), r.dw, r.dh, opt),
                  r.status)
            << r.dw << "x" << r.dh;
        EXPECT_EQ(gRequests, r.requests) << r.dw << "x" << r.dh;
        EXPECT_EQ(gRequested, r.bytes) << r.dw << "x" << r.dh;
    }
}

} // namespace
