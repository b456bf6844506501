/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "image/line_art.h"
#include "image/page_scaler.h"
#include "image/page_stream.h"
#include "tests/image/scaling_pages.h"

namespace
{

using Bytes = std::vector<uint8_t>;

bool keep(void *ctx, const uint8_t *line, size_t bytes)
{
    Bytes &out = *static_cast<Bytes *>(ctx);
    out.insert(out.end(), line, line + bytes);
    return true;
}

// A page through the page stream, row by row.
Bytes stream(const tamrik::PageShape &shape, const Bytes &page)
{
    Bytes out;
    tamrik::PageStream s(shape, keep, &out);
    const size_t pitch = size_t(shape.width) * shape.channels;
    for (uint32_t y = 0; y < shape.height; ++y)
        EXPECT_EQ(s.Push(page.data() + y * pitch), SANE_STATUS_GOOD) << "row " << y;
    EXPECT_EQ(s.Finish(), SANE_STATUS_GOOD);
    EXPECT_EQ(s.lines_out(), uint32_t(shape.params.lines));
    return out;
}

// What the page should become: scaled whole, packed by a packer of its own,
// each row twice where the rows are doubled.
Bytes expected(const tamrik::PageShape &shape, const Bytes &page)
{
    const uint32_t w = shape.out_width, h = shape.out_height, ch = shape.channels;
    Bytes scaled = page;
    if (w != shape.width || h != shape.height) {
        scaled.assign(size_t(w) * h * ch, 0);
        EXPECT_EQ(imageproc::ScalePage(page.data(), shape.width, shape.height, ch, scaled.data(), w,
                                       h, imageproc::ScaleOptions()),
                  SCAN_STATUS_GOOD);
    }
    imageproc::LineArtPacker packer;
    Bytes out;
    for (uint32_t y = 0; y < h; ++y) {
        Bytes line(scaled.begin() + y * w * ch, scaled.begin() + (y + 1) * w * ch);
        if (shape.black_white) {
            Bytes packed((w + 7) / 8);
            packer.PackLine(line.data(), w, packed.data());
            line = packed;
        }
        for (int copy = shape.doubled ? 2 : 1; copy > 0; --copy)
            out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

// Line art, gray and colour, scaled or not, with rows doubled or not: the
// lines are the page scaled whole and packed, a line-art line rounded up to
// whole bytes; and the same page gives the same lines every time.
TEST(PageStream, LinesAreThePageScaledPackedAndDoubled)
{
    const struct {
        uint32_t width, height, channels;
        unsigned int requested, x_dpi, y_dpi;
        bool black_white;
    } cases[] = {
        {301, 97, 1, 300, 300, 300, true},    {301, 97, 1, 200, 300, 300, true},
        {301, 97, 1, 75, 300, 300, true},     {301, 97, 1, 1200, 1200, 600, true},
        {301, 97, 1, 200, 300, 300, false},   {301, 97, 3, 400, 600, 600, false},
        {301, 97, 3, 1200, 1200, 600, false}, {8, 5, 1, 300, 300, 300, true},
    };
    unsigned int seed = 1;
    for (const auto &c : cases) {
        tamrik::PageShape shape;
        ASSERT_EQ(tamrik::ShapePage(c.width, c.height, c.channels, c.requested, c.x_dpi, c.y_dpi,
                                    c.black_white, &shape),
                  SANE_STATUS_GOOD);
        const Bytes page = scaling_pages::test_page(c.width, c.height, c.channels, seed++);
        const Bytes got = stream(shape, page);
        const std::string what = std::to_string(c.requested) + " dpi from " +
                                 std::to_string(c.x_dpi) + ", " + std::to_string(c.channels) +
                                 (c.black_white ? " channel, line art" : " channel(s)");
        ASSERT_EQ(got.size(), size_t(shape.params.bytes_per_line) * shape.params.lines) << what;
        EXPECT_TRUE(got == expected(shape, page)) << what;
        EXPECT_TRUE(got == stream(shape, page)) << what << ": not the same the second time";
    }
}

} // namespace
