/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "image/line_art.h"
#include "image/page_prepare.h"
#include "image/threshold.h"

namespace
{

using imageproc::BlackFromDraw;
using imageproc::LineArtPacker;
using Bytes = std::vector<uint8_t>;

bool bit(const Bytes &packed, size_t x)
{
    return (packed[x / 8] >> (7 - x % 8)) & 1;
}

Bytes pack(LineArtPacker &packer, const Bytes &gray)
{
    Bytes out((gray.size() + 7) / 8, 0xaa);
    packer.PackLine(gray.data(), gray.size(), out.data());
    return out;
}

// A line of pixels from a small generator of the test's own.
Bytes noise_line(size_t width, uint32_t seed)
{
    Bytes line(width);
    for (uint8_t &px : line) {
        seed = seed * 1103515245u + 12345u;
        px = static_cast<uint8_t>(seed >> 16);
    }
    return line;
}

// For every grey and every draw the exported rule can make, the table says
// what CalcNewThreshold says: rand() is seeded to make each draw known
// before CalcNewThreshold takes it.
TEST(LineArt, TheTableIsTheRuleOfCalcNewThreshold)
{
    InitThresholdTable();
    const uint8_t *from = BlackFromDraw();
    for (int g = 0; g < 256; ++g) {
        bool seen[128] = {};
        for (unsigned int seed = 1; seed < 4000; ++seed) {
            srand(seed);
            const int r = rand() % 128;
            srand(seed);
            const bool black = g < CalcNewThreshold(g);
            if (m_lpRandomScale[g <= 127 ? g : 255 - g] == 0) {
                // No draw: the plain cut.
                ASSERT_EQ(black, from[g] == 0) << "grey " << g;
                continue;
            }
            seen[r] = true;
            ASSERT_EQ(black, r >= from[g]) << "grey " << g << " draw " << r;
        }
        for (int r = 0; r < 128 && m_lpRandomScale[g <= 127 ? g : 255 - g] != 0; ++r)
            ASSERT_TRUE(seen[r]) << "draw " << r << " never made";
    }
    EXPECT_EQ(from[127], 0);
    EXPECT_EQ(from[128], 1);
    EXPECT_EQ(from[140], 16);
    EXPECT_EQ(from[190], 119);
    EXPECT_EQ(from[191], 128);
}

// Each grey comes out black as often as CalcNewThreshold makes it black,
// in every bit of a byte alike; ink and paper never dither.
TEST(LineArt, EachGreyIsBlackAsOftenAsTheRuleSays)
{
    const uint8_t *from = BlackFromDraw();
    const size_t width = 4096, rows = 16;
    for (int g = 0; g < 256; ++g) {
        LineArtPacker packer;
        const Bytes gray(width, static_cast<uint8_t>(g));
        long black = 0, by_bit[8] = {};
        for (size_t row = 0; row < rows; ++row) {
            const Bytes packed = pack(packer, gray);
            for (size_t x = 0; x < width; ++x) {
                black += bit(packed, x);
                by_bit[x % 8] += bit(packed, x);
            }
        }
        const double p = (128 - from[g]) / 128.0, n = double(width * rows);
        if (from[g] == 0 || from[g] == 128) {
            ASSERT_EQ(black, from[g] == 0 ? long(n) : 0) << "grey " << g;
            continue;
        }
        EXPECT_NEAR(black / n, p, 0.01) << "grey " << g;
        for (int b = 0; b < 8; ++b)
            EXPECT_NEAR(by_bit[b] / (n / 8), p, 0.03) << "grey " << g << " bit " << b;
    }
}

// Pixel 0 in bit 7; the bits past the last pixel white, also after a line
// of ink; a group that mixes ink, paper and the dithered band keeps ink
// black and paper white wherever they lie.
TEST(LineArt, BitsLieInOrderAndTheEndIsWhite)
{
    const struct {
        Bytes gray;
        Bytes packed;
    } cases[] = {
        {{0, 255, 255, 255, 255, 255, 255, 255}, {0x80}},
        {{255, 255, 255, 255, 255, 255, 255, 127}, {0x01}},
        {Bytes(13, 0), {0xff, 0xf8}},
        {Bytes(1, 10), {0x80}},
        {Bytes(15, 200), {0x00, 0x00}},
        {{30, 191, 127, 254, 1, 255, 100, 240, 0}, {0xaa, 0x80}},
    };
    for (const auto &c : cases) {
        LineArtPacker packer;
        EXPECT_EQ(pack(packer, c.gray), c.packed) << "line of " << c.gray.size();
    }

    LineArtPacker packer;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        Bytes gray = noise_line(1000 + seed, seed);
        const Bytes packed = pack(packer, gray);
        for (size_t x = 0; x < gray.size(); ++x) {
            if (gray[x] < imageproc::kAlwaysBlackBelow) {
                ASSERT_TRUE(bit(packed, x)) << x;
            } else if (gray[x] >= imageproc::kAlwaysWhiteFrom) {
                ASSERT_FALSE(bit(packed, x)) << x;
            }
        }
        for (size_t x = gray.size(); x < packed.size() * 8; ++x)
            ASSERT_FALSE(bit(packed, x)) << x;
    }
}

// A page packs to the same bits in every process and every packer, whatever
// the process draws from rand() meanwhile; and its lines do not repeat each
// other's draws.
TEST(LineArt, APageGivesTheSameBitsWhateverElseIsDrawn)
{
    const Bytes gray(2551, 150);
    std::vector<Bytes> first, second;
    LineArtPacker a, b;
    srand(1);
    for (int row = 0; row < 8; ++row)
        first.push_back(pack(a, gray));
    srand(2);
    for (int row = 0; row < 8; ++row) {
        for (int k = 0; k < 1000; ++k)
            (void)rand();
        second.push_back(pack(b, gray));
    }
    EXPECT_EQ(first, second);
    EXPECT_NE(first[0], first[1]);

    srand(3);
    const int next = rand();
    srand(3);
    LineArtPacker c;
    pack(c, gray);
    EXPECT_EQ(rand(), next) << "the packer drew from rand()";
}

// The whole page packed in place keeps the last whole group of eight of a
// row and drops the rest; its rows are those a packer makes of the rows'
// first pixels.
TEST(LineArt, AWholePagePackedInPlaceDropsTheLastPixelsOfARow)
{
    const uint32_t width = 21, height = 5;
    Bytes pixels;
    for (uint32_t y = 0; y < height; ++y) {
        const Bytes row = noise_line(width, 7 + y);
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    imageproc::Page page;
    page.block.reset(static_cast<unsigned char *>(malloc(pixels.size())));
    ASSERT_TRUE(page.block);
    memcpy(page.block.get(), pixels.data(), pixels.size());
    page.width = width;
    page.height = height;
    page.channels = 1;
    imageproc::PackBlackWhite(&page);
    ASSERT_EQ(page.width, width / 8);

    LineArtPacker packer;
    for (uint32_t y = 0; y < height; ++y) {
        const Bytes row(pixels.begin() + y * width, pixels.begin() + y * width + width / 8 * 8);
        const Bytes expected = pack(packer, row);
        const Bytes got(page.block.get() + y * page.width, page.block.get() + (y + 1) * page.width);
        EXPECT_EQ(got, expected) << "row " << y;
    }
}

} // namespace
