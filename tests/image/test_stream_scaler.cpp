/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "image/stream_scaler.h"
#include "reference_scaler.h"
#include "tests/image/scaling_pages.h"

namespace
{

using imageproc::ScaleOptions;
using imageproc::StreamScaler;
using scaling_pages::first_difference;
using scaling_pages::Page;
using scaling_pages::Stripes;

// The stream scaler's pages have stripes that change down the rows.
Page test_page(unsigned int w, unsigned int h, unsigned int ch, unsigned int seed)
{
    return scaling_pages::test_page(w, h, ch, seed, Stripes::Down);
}

// What the sink saw: the rows back to back, and whether they came in order.
struct Received {
    Page rows;
    size_t pitch = 0;
    unsigned int count = 0;
    bool in_order = true;
    unsigned int refuse_at = ~0u; // refuses this row
    const uint8_t *last = nullptr;
};

bool receive(void *ctx, const uint8_t *row, unsigned int y)
{
    Received &r = *static_cast<Received *>(ctx);
    if (y == r.refuse_at)
        return false;
    if (y != r.count)
        r.in_order = false;
    r.rows.insert(r.rows.end(), row, row + r.pitch);
    r.last = row;
    ++r.count;
    return true;
}

// Streams a page through the scaler, a row at a time.
Received stream(const Page &src, unsigned int sw, unsigned int sh, unsigned int ch, unsigned int dw,
                unsigned int dh, const ScaleOptions &opt)
{
    Received r;
    r.pitch = size_t(dw) * ch;
    StreamScaler s(sw, sh, ch, dw, dh, opt, receive, &r);
    EXPECT_EQ(s.status(), SCAN_STATUS_GOOD);
    for (unsigned int y = 0; y < sh; ++y)
        EXPECT_EQ(s.Push(src.data() + size_t(y) * sw * ch), SCAN_STATUS_GOOD) << "row " << y;
    EXPECT_EQ(s.Finish(), SCAN_STATUS_GOOD);
    EXPECT_EQ(s.rows_out(), dh);
    return r;
}

// A size as the scan path scales it from the device's resolution.
unsigned int at(unsigned int pixels, unsigned int from, unsigned int to)
{
    return (unsigned int)(pixels * (double(to) / from) + 0.00001);
}

struct Case {
    unsigned int sw, sh, dw, dh;
    std::string what;
};

std::vector<Case> cases()
{
    std::vector<Case> k;
    // Every resolution the scan path scales to, from the device's: 300 dpi
    // for 75 to 200, 600 dpi for 400. 300, 600 and 1200 dpi (1200 x 600 on
    // the device) are not scaled. The pages are tall enough for the row
    // window to wrap many times.
    for (unsigned int to : {75u, 100u, 150u, 200u, 300u})
        k.push_back({613, 709, at(613, 300, to), at(709, 300, to),
                     "300 -> " + std::to_string(to) + " dpi"});
    for (unsigned int to : {400u, 600u})
        k.push_back({1201, 1409, at(1201, 600, to), at(1409, 600, to),
                     "600 -> " + std::to_string(to) + " dpi"});
    // Reduction and enlargement in each axis, alone and together, at odd
    // sizes; pages of one row, one column, one pixel.
    const Case more[] = {
        {37, 29, 23, 19, "both shrink"},
        {37, 29, 61, 47, "both grow"},
        {37, 29, 23, 29, "width shrinks"},
        {37, 29, 61, 29, "width grows"},
        {37, 29, 37, 17, "height shrinks"},
        {37, 29, 37, 53, "height grows"},
        {37, 29, 23, 53, "width shrinks, height grows"},
        {37, 29, 61, 17, "width grows, height shrinks"},
        {41, 331, 67, 577, "tall, both grow"},
        {41, 331, 29, 577, "tall, width shrinks, height grows"},
        {41, 331, 67, 119, "tall, width grows, height shrinks"},
        {41, 331, 41, 577, "tall, height grows"},
        {1, 1, 5, 3, "single pixel grows"},
        {7, 1, 3, 1, "single row shrinks"},
        {7, 1, 11, 1, "single row grows"},
        {7, 1, 3, 4, "single row, width shrinks, height grows"},
        {1, 9, 1, 4, "single column shrinks"},
        {1, 9, 1, 23, "single column grows"},
        {1, 9, 3, 4, "single column, width grows, height shrinks"},
        {5, 3, 2, 1, "to almost nothing"},
        {2, 2, 1, 1, "to a single pixel"},
        {3, 500, 2, 1, "a tall page to one row"},
        {70, 200, 45, 20, "height to a tenth"},
        {1201, 19, 401, 13, "wide, 1/3"},
        {13, 11, 13, 11, "equal sizes"},
    };
    k.insert(k.end(), std::begin(more), std::end(more));
    return k;
}

TEST(StreamScaler, MatchesTheWholePageScalerBitForBit)
{
    unsigned int seed = 1;
    for (const Case &k : cases()) {
        for (unsigned int ch : {1u, 3u}) {
            const Page src = test_page(k.sw, k.sh, ch, seed++);
            Page want(size_t(k.dw) * k.dh * ch);
            if (k.sw == k.dw && k.sh == k.dh)
                want = src;
            else
                ASSERT_EQ(imageproc::ScalePage(src.data(), k.sw, k.sh, ch, want.data(), k.dw, k.dh,
                                               ScaleOptions()),
                          SCAN_STATUS_GOOD);
            // The small pages also against the plain form itself.
            if (size_t(k.sw) * k.sh < 20000) {
                Page plain(want.size());
                reference::scale(src.data(), k.sw, k.sh, ch, plain.data(), k.dw, k.dh);
                if (k.sw == k.dw && k.sh == k.dh)
                    plain = src;
                ASSERT_EQ(first_difference(want, plain, k.dw, ch), "") << k.what;
            }
            // One thread, threads sharing batches of rows, the default; the
            // processor's vector instructions and the portable passes.
            for (unsigned int threads : {1u, 3u, 0u})
                for (bool portable : {false, true}) {
                    ScaleOptions opt;
                    opt.threads = threads;
                    opt.portable = portable;
                    const Received got = stream(src, k.sw, k.sh, ch, k.dw, k.dh, opt);
                    const std::string where = k.what + ", " + std::to_string(ch) + " channel(s), " +
                                              std::to_string(threads) + " thread(s)" +
                                              (portable ? ", portable" : "");
                    EXPECT_TRUE(got.in_order) << where;
                    EXPECT_EQ(first_difference(got.rows, want, k.dw, ch), "") << where;
                }
        }
    }
}

TEST(StreamScaler, RowsComeOutAsSoonAsTheirSourceRowsAreIn)
{
    // With one thread: a destination row is out once the source rows its
    // weights cover are in (the horizontal pass works on strips of 8 rows,
    // so for a page reduced in width on whole strips); never before.
    const struct {
        unsigned int sw, sh, dw, dh;
        FilterFunc filter;
        unsigned int strip;
    } rows[] = {
        {613, 300, 613, 100, BicubicFilter, 1}, // height only
        {613, 300, 204, 100, BicubicFilter, 8}, // width first
        {61, 100, 97, 159, Lanczos3Filter, 1},  // height first, then width in strips of 8
    };
    for (const auto &r : rows) {
        const Page src = test_page(r.sw, r.sh, 1, 3);
        WeightsTableHandle t = WeightsTableInit(r.filter, r.dh, r.sh);
        Received got;
        got.pitch = r.dw;
        ScaleOptions opt;
        opt.threads = 1;
        StreamScaler s(r.sw, r.sh, 1, r.dw, r.dh, opt, receive, &got);
        const bool width_after = r.dw > r.sw;
        for (unsigned int y = 0; y < r.sh; ++y) {
            ASSERT_EQ(s.Push(src.data() + size_t(y) * r.sw), SCAN_STATUS_GOOD);
            const unsigned int in = (y + 1) / r.strip * r.strip;
            unsigned int ready = 0;
            while (ready < r.dh && WeightsTableGetRightBoundary(t, ready) <= in)
                ++ready;
            if (width_after)
                ready = ready / 8 * 8;
            ASSERT_EQ(got.count, ready) << r.sw << "x" << r.sh << " after row " << y;
        }
        ASSERT_EQ(s.Finish(), SCAN_STATUS_GOOD);
        EXPECT_EQ(got.count, r.dh);
        WeightsTableRelease(t);
    }
}

// Adds up what the scaler asks for, and can refuse the n-th request.
size_t gBytes;
int gRequests, gRefuse;
void *counting(size_t bytes)
{
    if (++gRequests == gRefuse)
        return nullptr;
    gBytes += bytes;
    return malloc(bytes);
}

TEST(StreamScaler, HoldsAWindowOfRowsNotThePage)
{
    // The memory for rows is the same for a page four times as tall, and a
    // small part of that page.
    for (unsigned int threads : {1u, 4u})
        for (auto [dw, dh] : {std::pair<unsigned, unsigned>{204, 300},   // width first
                              std::pair<unsigned, unsigned>{613, 300},   // height only
                              std::pair<unsigned, unsigned>{997, 1500}}) // height first
        {
            size_t bytes[2];
            for (unsigned int tall : {0u, 1u}) {
                const unsigned int sh = tall ? 3600 : 900;
                const unsigned int h = tall ? dh * 4 : dh;
                const Page src = test_page(613, sh, 3, 8);
                gBytes = 0;
                gRequests = 0;
                gRefuse = 0;
                ScaleOptions opt;
                opt.threads = threads;
                opt.allocate = counting;
                stream(src, 613, sh, 3, dw, h, opt);
                bytes[tall] = gBytes;
                if (tall) {
                    EXPECT_LT(gBytes * 2, src.size()) << dw << "x" << h << ", " << threads;
                }
            }
            EXPECT_EQ(bytes[0], bytes[1]) << dw << "x" << dh << ", " << threads;
        }
}

TEST(StreamScaler, MemoryThatCannotBeHadIsReported)
{
    // Each of the scaler's requests refused in turn, in each order of the
    // passes: the scaler reports it and passes on nothing.
    const Page src = test_page(37, 29, 3, 5);
    for (auto [dw, dh] : {std::pair<unsigned, unsigned>{23, 19}, {61, 47}, {37, 17}, {61, 29}})
        for (int refuse = 1;; ++refuse) {
            gRequests = 0;
            gRefuse = refuse;
            ScaleOptions opt;
            opt.allocate = counting;
            Received got;
            got.pitch = size_t(dw) * 3;
            StreamScaler s(37, 29, 3, dw, dh, opt, receive, &got);
            if (gRequests < refuse) { // all requests granted
                EXPECT_EQ(s.status(), SCAN_STATUS_GOOD);
                EXPECT_GT(refuse, 1) << dw << "x" << dh << ": nothing asked for";
                break;
            }
            EXPECT_EQ(s.status(), SCAN_STATUS_NO_MEM) << dw << "x" << dh << ", " << refuse;
            EXPECT_EQ(s.Push(src.data()), SCAN_STATUS_NO_MEM);
            EXPECT_EQ(s.Finish(), SCAN_STATUS_NO_MEM);
            EXPECT_EQ(got.count, 0u);
        }
}

TEST(StreamScaler, ARefusedRowStopsThePage)
{
    const Page src = test_page(37, 29, 1, 6);
    for (auto [dw, dh] : {std::pair<unsigned, unsigned>{23, 19}, {61, 47}, {37, 29}})
        for (unsigned int threads : {1u, 3u}) {
            Received got;
            got.pitch = dw;
            got.refuse_at = 5;
            ScaleOptions opt;
            opt.threads = threads;
            StreamScaler s(37, 29, 1, dw, dh, opt, receive, &got);
            SCAN_Status last = SCAN_STATUS_GOOD;
            for (unsigned int y = 0; y < 29 && last == SCAN_STATUS_GOOD; ++y)
                last = s.Push(src.data() + y * 37);
            if (last == SCAN_STATUS_GOOD)
                last = s.Finish();
            EXPECT_EQ(last, SCAN_STATUS_CANCELLED) << dw << "x" << dh;
            EXPECT_EQ(s.Push(src.data()), SCAN_STATUS_CANCELLED);
            EXPECT_EQ(s.Finish(), SCAN_STATUS_CANCELLED);
            EXPECT_EQ(got.count, 5u);
            EXPECT_TRUE(got.in_order);
        }
}

TEST(StreamScaler, EqualSizesHandRowsOnAsTheyCome)
{
    const Page src = test_page(13, 4, 3, 2);
    Received got;
    got.pitch = 13 * 3;
    StreamScaler s(13, 4, 3, 13, 4, ScaleOptions(), receive, &got);
    for (unsigned int y = 0; y < 4; ++y) {
        ASSERT_EQ(s.Push(src.data() + y * 13 * 3), SCAN_STATUS_GOOD);
        EXPECT_EQ(got.count, y + 1);
        EXPECT_EQ(got.last, src.data() + y * 13 * 3);
    }
    EXPECT_EQ(s.Finish(), SCAN_STATUS_GOOD);
}

TEST(StreamScaler, WrongUseIsRefused)
{
    Received got;
    got.pitch = 7;
    const struct {
        unsigned int sw, sh, ch, dw, dh;
    } bad[] = {{13, 11, 2, 7, 5}, {13, 11, 4, 7, 5}, {13, 11, 0, 7, 5}, {13, 11, 1, 0, 5},
               {13, 11, 1, 7, 0}, {0, 11, 1, 7, 5},  {13, 0, 1, 7, 5}};
    const Page src(13 * 4, 9);
    for (const auto &b : bad) {
        StreamScaler s(b.sw, b.sh, b.ch, b.dw, b.dh, ScaleOptions(), receive, &got);
        EXPECT_EQ(s.status(), SCAN_STATUS_INVAL)
            << b.sw << "x" << b.sh << "x" << b.ch << " -> " << b.dw << "x" << b.dh;
        EXPECT_EQ(s.Push(src.data()), SCAN_STATUS_INVAL);
    }
    EXPECT_EQ(StreamScaler(13, 11, 1, 7, 5, ScaleOptions(), nullptr, nullptr).status(),
              SCAN_STATUS_INVAL);
    EXPECT_EQ(got.count, 0u);

    // A row past the last; a page finished early.
    StreamScaler past(13, 2, 1, 7, 1, ScaleOptions(), receive, &got);
    EXPECT_EQ(past.Push(src.data()), SCAN_STATUS_GOOD);
    EXPECT_EQ(past.Push(src.data()), SCAN_STATUS_GOOD);
    EXPECT_EQ(past.Push(src.data()), SCAN_STATUS_INVAL);
    EXPECT_EQ(past.Finish(), SCAN_STATUS_GOOD);
    EXPECT_EQ(got.count, 1u);
    StreamScaler early(13, 3, 1, 7, 2, ScaleOptions(), receive, &got);
    EXPECT_EQ(early.Push(src.data()), SCAN_STATUS_GOOD);
    EXPECT_EQ(early.Finish(), SCAN_STATUS_INVAL);
}

} // namespace
