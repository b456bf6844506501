/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The ink measure on sheets drawn here: near-white paper with dust and the
// shadows of its edges is blank; any mark a reader would want (a line of
// text, a signature, a pale pencil note, light colour) is not; a stream
// that cannot be measured is never taken for blank.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "image/ink_measure.h"
#include "tests/jpeg_fixture.h"

namespace
{

using Bytes = std::vector<uint8_t>;

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb kPaper{242, 242, 242};
constexpr Rgb kInk{20, 20, 20};

uint32_t mix(uint32_t v)
{
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

// A sheet in millimetres, drawn at the device's resolution.
class Sheet
{
  public:
    Sheet(double width_mm, double height_mm, double x_dpi, double y_dpi, int channels, Rgb paper)
        : x_dpi_(x_dpi), y_dpi_(y_dpi), channels_(channels),
          width_(static_cast<int>(width_mm * x_dpi / 25.4)),
          height_(static_cast<int>(height_mm * y_dpi / 25.4)),
          px_(size_t(width_) * height_ * channels)
    {
        // The paper's grain: a level or two either way.
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                const int grain = int(mix(uint32_t(y) * 7919u + uint32_t(x)) % 5) - 2;
                put(x, y, {shade(paper.r, grain), shade(paper.g, grain), shade(paper.b, grain)});
            }
    }

    void Rect(double x0, double y0, double x1, double y1, Rgb c)
    {
        for (int y = row(y0); y < std::min(row(y1), height_); ++y)
            for (int x = col(x0); x < std::min(col(x1), width_); ++x)
                put(x, y, c);
    }
    void Disc(double cx, double cy, double diameter, Rgb c)
    {
        const double r = diameter / 2;
        for (int y = row(cy - r); y <= row(cy + r) && y < height_; ++y)
            for (int x = col(cx - r); x <= col(cx + r) && x < width_; ++x) {
                const double dx = (x + 0.5) * 25.4 / x_dpi_ - cx,
                             dy = (y + 0.5) * 25.4 / y_dpi_ - cy;
                if (x >= 0 && y >= 0 && dx * dx + dy * dy <= r * r)
                    put(x, y, c);
            }
    }
    // A stroke from one point to another, as a pen draws it.
    void Stroke(double x0, double y0, double x1, double y1, double thick, Rgb c)
    {
        const double length = hypot(x1 - x0, y1 - y0);
        const int steps = std::max(1, static_cast<int>(length / (thick / 4)));
        for (int i = 0; i <= steps; ++i)
            Disc(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, thick, c);
    }
    // Specks of dust of up to `size` mm, spread over the whole sheet, its
    // edges included.
    void Dust(int specks, double size)
    {
        const double w = width_ * 25.4 / x_dpi_, h = height_ * 25.4 / y_dpi_;
        for (int i = 0; i < specks; ++i) {
            const uint32_t a = mix(uint32_t(i) * 2 + 1), b = mix(uint32_t(i) * 2 + 2);
            const uint8_t level = static_cast<uint8_t>(40 + a % 100);
            Disc(w * (a % 1000) / 1000.0, h * (b % 1000) / 1000.0,
                 size * (0.4 + (b >> 12) % 60 / 100.0), {level, level, level});
        }
    }
    // Lines of dashes like printed text.
    void Text(double x0, double y0, double width, int lines, Rgb c)
    {
        for (int line = 0; line < lines; ++line)
            for (double x = x0; x < x0 + width; x += 4)
                Rect(x, y0 + line * 5, x + 1 + mix(uint32_t(line * 97) + uint32_t(x)) % 3,
                     y0 + line * 5 + 2.5, c);
    }

    Bytes Jpeg() const
    {
        return fixture::encode_jpeg(px_, unsigned(width_), unsigned(height_), channels_, 85);
    }
    tamrik::InkPage Page() const
    {
        tamrik::InkPage page;
        page.x_dpi = unsigned(x_dpi_);
        page.y_dpi = unsigned(y_dpi_);
        page.max_width = uint32_t(width_);
        page.max_height = uint32_t(height_);
        return page;
    }

  private:
    static uint8_t shade(uint8_t v, int d)
    {
        return static_cast<uint8_t>(std::clamp(int(v) + d, 0, 255));
    }
    int col(double mm) const
    {
        return std::max(0, static_cast<int>(mm * x_dpi_ / 25.4));
    }
    int row(double mm) const
    {
        return std::max(0, static_cast<int>(mm * y_dpi_ / 25.4));
    }
    void put(int x, int y, Rgb c)
    {
        uint8_t *p = &px_[(size_t(y) * width_ + x) * channels_];
        if (channels_ == 3) {
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        } else {
            p[0] = static_cast<uint8_t>((299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000);
        }
    }

    double x_dpi_, y_dpi_;
    int channels_, width_, height_;
    Bytes px_;
};

// The stream as the caller's pieces: at most `piece` bytes per copy.
tamrik::StreamCopy CopyOf(const Bytes &stream, size_t piece = SIZE_MAX)
{
    return [&stream, piece](size_t offset, char *out, size_t max) -> size_t {
        if (offset >= stream.size())
            return 0;
        const size_t n = std::min({max, piece, stream.size() - offset});
        memcpy(out, stream.data() + offset, n);
        return n;
    };
}

tamrik::InkMeasure Measure(const Sheet &sheet)
{
    const Bytes jpeg = sheet.Jpeg();
    return tamrik::MeasureInk(CopyOf(jpeg), sheet.Page());
}

struct InkCase {
    const char *name;
    int channels;
    double x_dpi, y_dpi;
    Rgb paper;
    std::function<void(Sheet &)> draw;
    bool blank;
};

void PrintTo(const InkCase &c, std::ostream *os)
{
    *os << c.name;
}

class InkOfASheet : public ::testing::TestWithParam<InkCase>
{
};

TEST_P(InkOfASheet, SaysWhetherItIsBlank)
{
    const InkCase &c = GetParam();
    Sheet sheet(120, 150, c.x_dpi, c.y_dpi, c.channels, c.paper);
    c.draw(sheet);
    const tamrik::InkMeasure m = Measure(sheet);
    ASSERT_TRUE(m.measured);
    EXPECT_EQ(m.blank(), c.blank) << "ink " << m.ink << " of " << m.area << " (" << m.percent()
                                  << " %), limit " << m.limit << ", paper " << m.paper;
}

const auto kDust = [](Sheet &s) { s.Dust(60, 0.4); };

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sheets, InkOfASheet,
    ::testing::Values(
        InkCase{"dust_on_near_white_paper", 1, 300, 300, kPaper, kDust, true},
        InkCase{"dust_at_600_dpi", 1, 600, 600, kPaper, kDust, true},
        InkCase{"dust_in_colour", 3, 300, 300, kPaper, kDust, true},
        InkCase{"dust_at_1200_by_600_dpi", 1, 1200, 600, kPaper, kDust, true},
        InkCase{"the_edges_shadows_inside_the_margin", 1, 300, 300, kPaper,
                [](Sheet &s) {
                    s.Dust(60, 0.4);
                    s.Rect(0, 0, 120, 2, {90, 90, 90});
                    s.Rect(0, 0, 1.5, 150, {60, 60, 60});
                    s.Rect(117.5, 0, 120, 150, {60, 60, 60});
                },
                true},
        InkCase{"text_in_the_margin_alone", 1, 300, 300, kPaper,
                [](Sheet &s) { s.Text(10, 146, 100, 1, kInk); }, true},
        InkCase{"tinted_paper_in_colour", 3, 300, 300, {250, 238, 185}, kDust, true},
        InkCase{"a_line_of_text", 1, 300, 300, kPaper,
                [](Sheet &s) { s.Dust(60, 0.4); s.Text(15, 70, 90, 1, kInk); }, false},
        InkCase{"a_line_of_text_at_600_dpi", 1, 600, 600, kPaper,
                [](Sheet &s) { s.Text(15, 70, 90, 1, kInk); }, false},
        InkCase{"a_signature", 1, 300, 300, kPaper,
                [](Sheet &s) {
                    for (int i = 0; i < 6; ++i)
                        s.Stroke(40 + i * 6, 120, 44 + i * 6, 108 + (i % 2) * 4, 0.5, {30, 30, 90});
                    s.Stroke(38, 122, 80, 119, 0.5, {30, 30, 90});
                },
                false},
        InkCase{"a_pale_pencil_note", 1, 300, 300, kPaper,
                [](Sheet &s) {
                    for (int i = 0; i < 12; ++i)
                        s.Stroke(20 + i * 5, 40, 23 + i * 5, 34, 0.35, {170, 170, 170});
                    s.Stroke(20, 42, 80, 42, 0.35, {170, 170, 170});
                },
                false},
        InkCase{"yellow_text_in_colour", 3, 300, 300, {255, 255, 255},
                [](Sheet &s) { s.Text(15, 70, 90, 2, {250, 230, 0}); }, false},
        InkCase{"a_dark_sheet", 1, 300, 300, {25, 25, 25}, kDust, false},
        InkCase{"white_text_on_a_dark_sheet", 3, 300, 300, {30, 30, 60},
                [](Sheet &s) { s.Text(15, 70, 90, 1, {255, 255, 255}); }, false}),
    [](const ::testing::TestParamInfo<InkCase> &row) { return std::string(row.param.name); });
// clang-format on

// Dust counts for nothing; a blot of ink counts, though alone it is too
// little for a page that is not blank.
TEST(InkMeasure, SpecksCountForNothingAndABlotCounts)
{
    Sheet dusty(120, 150, 300, 300, 1, kPaper);
    dusty.Dust(200, 0.4);
    const tamrik::InkMeasure dust = Measure(dusty);
    ASSERT_TRUE(dust.measured);
    EXPECT_EQ(dust.ink, 0u);

    Sheet blot(120, 150, 300, 300, 1, kPaper);
    blot.Disc(60, 75, 2.5, kInk);
    const tamrik::InkMeasure m = Measure(blot);
    ASSERT_TRUE(m.measured);
    EXPECT_GT(m.ink, 0u);
    EXPECT_TRUE(m.blank());
}

// The measure reads the stream in whatever pieces the caller has it.
TEST(InkMeasure, TheSameInAnyPieces)
{
    Sheet sheet(120, 150, 300, 300, 3, kPaper);
    sheet.Dust(60, 0.4);
    sheet.Disc(60, 75, 2.5, kInk);
    const Bytes jpeg = sheet.Jpeg();
    const tamrik::InkMeasure whole = tamrik::MeasureInk(CopyOf(jpeg), sheet.Page());
    for (const size_t piece : {size_t(1), size_t(977), size_t(32768)}) {
        SCOPED_TRACE(piece);
        const tamrik::InkMeasure m = tamrik::MeasureInk(CopyOf(jpeg, piece), sheet.Page());
        EXPECT_TRUE(m.measured);
        EXPECT_EQ(m.ink, whole.ink);
        EXPECT_EQ(m.area, whole.area);
        EXPECT_EQ(m.paper, whole.paper);
    }
}

// A blank sheet whose stream is cut short, broken, of another frame or
// cancelled is not measured, and so never blank: the page decode reports
// what is wrong with it.
TEST(InkMeasure, AStreamThatCannotBeMeasuredIsNeverBlank)
{
    Sheet sheet(120, 150, 300, 300, 1, kPaper);
    sheet.Dust(60, 0.4);
    const Bytes jpeg = sheet.Jpeg();
    const tamrik::InkPage page = sheet.Page();
    ASSERT_TRUE(tamrik::MeasureInk(CopyOf(jpeg), page).blank());

    const Bytes cut(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    Bytes broken = jpeg;
    for (size_t i = jpeg.size() / 3; i < jpeg.size() / 3 + 64; ++i)
        broken[i] = static_cast<uint8_t>(mix(uint32_t(i)));
    tamrik::InkPage smaller = page;
    smaller.max_width -= 1;
    std::atomic<bool> cancel{true};
    const struct {
        const char *what;
        const Bytes *stream;
        tamrik::InkPage page;
        const std::atomic<bool> *cancel;
    } cases[] = {
        {"cut short", &cut, page, nullptr},  {"broken", &broken, page, nullptr},
        {"empty", nullptr, page, nullptr},   {"wider than the page asked", &jpeg, smaller, nullptr},
        {"cancelled", &jpeg, page, &cancel},
    };
    const Bytes none;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const tamrik::InkMeasure m =
            tamrik::MeasureInk(CopyOf(c.stream != nullptr ? *c.stream : none), c.page, c.cancel);
        EXPECT_FALSE(m.measured);
        EXPECT_FALSE(m.blank());
    }
}

} // namespace
