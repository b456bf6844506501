/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "tools/sim/test_chart.h"

#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <jpeglib.h>

namespace tamrik_sim
{

namespace
{

struct Rgb {
    uint8_t r, g, b;
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

uint8_t ramp(int pos, int extent)
{
    if (extent <= 1)
        return 0;
    // The last position gives exactly 255: an extent of 5 yields 0, 63, 127, 191, 255. An extent
    // of 1 would divide by zero, hence the early return.
    return static_cast<uint8_t>((255L * pos) / (extent - 1));
}

// A small deterministic hash, for the lengths of the text-like dashes.
uint32_t mix(uint32_t v)
{
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

// The first matching test wins, so the order matters: the corner square must precede the white
// strip it lies in. On an 800 x 1000 page the square is 100 wide, the ramp starts at row 125 and
// the bars at row 250.
Rgb chart_rgb(int x, int y, int w, int h)
{
    const int mark = (w < h ? w : h) / 8;
    if (x < mark && y < mark)
        return kBlack;
    if (y < h / 8)
        return kWhite;
    if (y < 2 * h / 8) {
        const uint8_t v = ramp(x, w);
        return {v, v, v};
    }
    if (y < 3 * h / 8) {
        if (x < w / 3)
            return {255, 0, 0};
        if (x < 2 * w / 3)
            return {0, 255, 0};
        return {0, 0, 255};
    }
    if (x >= 7 * w / 8) {
        const uint8_t v = ramp(y - 3 * h / 8, h - 3 * h / 8);
        return {v, v, v};
    }
    // Grid lines, about 1/200 of the width thick.
    const int thick = w / 200 > 0 ? w / 200 : 1;
    // At least 1, or the remainders below would divide by zero on a page under 8 pixels wide or
    // high.
    const int cell_w = w / 8 > 0 ? w / 8 : 1;
    const int cell_h = h / 8 > 0 ? h / 8 : 1;
    if (x % cell_w < thick || y % cell_h < thick)
        return kBlack;
    // Text-like marks: lines of dashes of varying length.
    if (y >= 5 * h / 8 && y < 7 * h / 8 && x >= w / 16) {
        const int line_h = h / 48 > 2 ? h / 48 : 2;
        const int line = (y - 5 * h / 8) / line_h;
        if ((y - 5 * h / 8) % line_h < line_h * 2 / 3) {
            const int word_w = w / 32 > 2 ? w / 32 : 2;
            const int word = (x - w / 16) / word_w;
            const uint32_t len = mix(static_cast<uint32_t>(line * 131 + word)) % 100;
            // Fills 40 to 89 percent of the word's cell: 20 to 44 pixels of 50.
            const int filled = static_cast<int>((word_w * (40 + len % 50)) / 100);
            if ((x - w / 16) % word_w < filled)
                return kBlack;
        }
    }
    return kWhite;
}

struct ErrorJump {
    // Must stay the first member: on_jpeg_error() casts the pointer to it back to the whole
    // struct.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return; its default ends the process, while this one
// jumps back into EncodeChartJpeg().
void on_jpeg_error(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<ErrorJump *>(cinfo->err)->jump, 1);
}

} // namespace

void ChartPixel(int x, int y, int width, int height, int channels, uint8_t *out)
{
    const Rgb c = chart_rgb(x, y, width, height);
    if (channels == 3) {
        out[0] = c.r;
        out[1] = c.g;
        out[2] = c.b;
    } else {
        // The weights add up to 1000 and the 500 rounds to nearest: pure red becomes 76, green
        // 150, blue 29.
        out[0] = static_cast<uint8_t>((299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000);
    }
}

namespace
{

// Writes the pixels x0 .. x1 - 1 of a row in one colour.
void fill(uint8_t *row, int channels, int x0, int x1, Rgb c)
{
    if (x1 <= x0)
        return;
    if (channels == 3) {
        for (int x = x0; x < x1; ++x) {
            uint8_t *p = row + static_cast<size_t>(x) * 3;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    } else {
        const auto gray = static_cast<uint8_t>((299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000);
        memset(row + x0, gray, static_cast<size_t>(x1 - x0));
    }
}

Rgb level(uint8_t v)
{
    return {v, v, v};
}

} // namespace

// The same pixels as ChartPixel gives, drawn span by span: the simulator
// draws every page it sends this way, and a page of 1200 dpi has 70 million
// pixels.
void ChartRow(int y, int width, int height, int channels, uint8_t *row)
{
    const int w = width, h = height;
    const int mark = (w < h ? w : h) / 8;
    if (y < h / 8) {
        // The black square lies within these rows.
        const int black = y < mark ? (mark < w ? mark : w) : 0;
        fill(row, channels, 0, black, kBlack);
        fill(row, channels, black, w, kWhite);
        return;
    }
    if (y < 2 * h / 8) {
        for (int x = 0; x < w; ++x)
            fill(row, channels, x, x + 1, level(ramp(x, w)));
        return;
    }
    if (y < 3 * h / 8) {
        fill(row, channels, 0, w / 3, {255, 0, 0});
        fill(row, channels, w / 3, 2 * w / 3, {0, 255, 0});
        fill(row, channels, 2 * w / 3, w, {0, 0, 255});
        return;
    }
    const int right = 7 * w / 8;
    fill(row, channels, right, w, level(ramp(y - 3 * h / 8, h - 3 * h / 8)));
    const int thick = w / 200 > 0 ? w / 200 : 1;
    const int cell_w = w / 8 > 0 ? w / 8 : 1;
    const int cell_h = h / 8 > 0 ? h / 8 : 1;
    if (y % cell_h < thick) {
        fill(row, channels, 0, right, kBlack);
        return;
    }
    fill(row, channels, 0, right, kWhite);
    const int line_h = h / 48 > 2 ? h / 48 : 2;
    const bool dashes =
        y >= 5 * h / 8 && y < 7 * h / 8 && (y - 5 * h / 8) % line_h < line_h * 2 / 3;
    if (dashes) {
        const int line = (y - 5 * h / 8) / line_h;
        const int word_w = w / 32 > 2 ? w / 32 : 2;
        for (int start = w / 16, word = 0; start < right; start += word_w, ++word) {
            const uint32_t len = mix(static_cast<uint32_t>(line * 131 + word)) % 100;
            const int filled = static_cast<int>((word_w * (40 + len % 50)) / 100);
            fill(row, channels, start, std::min(start + filled, right), kBlack);
        }
    }
    // The grid's columns over the dashes.
    for (int x = 0; x < right; x += cell_w)
        fill(row, channels, x, std::min(x + thick, right), kBlack);
}

namespace
{

// Seven-segment digits: which of the segments a (top), b (top right),
// c (bottom right), d (bottom), e (bottom left), f (top left) and g (middle)
// each lights, a in the lowest bit.
// clang-format off
constexpr uint8_t kDigitSegments[10] = {
    0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F,
};
// clang-format on
enum Segment { kA = 1, kB = 2, kC = 4, kD = 8, kE = 16, kF = 32, kG = 64 };

// The black spans of one digit in row ry of its box, dw x dh with strokes t.
void digit_row(uint8_t *row, int channels, int x0, int limit, int ry, int dw, int dh, int t,
               uint8_t lit)
{
    auto span = [&](int from, int to) {
        fill(row, channels, x0 + from, std::min(x0 + to, limit), kBlack);
    };
    const bool upper = ry < dh / 2;
    if (((lit & kA) && ry < t) || ((lit & kD) && ry >= dh - t) ||
        ((lit & kG) && ry >= (dh - t) / 2 && ry < (dh + t) / 2)) {
        span(0, dw);
        return;
    }
    if ((upper && (lit & kF)) || (!upper && (lit & kE)))
        span(0, t);
    if ((upper && (lit & kB)) || (!upper && (lit & kC)))
        span(dw - t, dw);
}

} // namespace

void MarkRow(int y, int width, int height, int channels, int number, uint8_t *row)
{
    const int dh = height / 10, dw = dh / 2, t = dh / 10 > 0 ? dh / 10 : 1;
    const int top = height / 80;
    if (number <= 0 || dw < 3 || y < top || y >= top + dh)
        return;
    const std::string digits = std::to_string(number);
    int x = width / 2;
    for (const char c : digits) {
        if (x >= width)
            break;
        digit_row(row, channels, x, width, y - top, dw, dh, t, kDigitSegments[c - '0']);
        x += dw + dw / 2;
    }
}

namespace
{

// A blank sheet: paper a little off white, with its grain; the shadow of
// its leading edge along the top; and a little dust, specks of a few
// tenths of a millimetre in fixed places (their size in millimetres, their
// place in fractions of the sheet).
constexpr Rgb kBlankPaper{244, 241, 234};
constexpr double kShadowMm = 0.8;
constexpr uint8_t kShadowLevel = 150;
constexpr int kSpecks = 24;

struct Speck {
    double x, y; // its centre, in pixels
    double radius_mm;
    uint8_t level;
};

Speck speck(int i, int width, int height)
{
    const uint32_t a = mix(static_cast<uint32_t>(i) * 2 + 1);
    const uint32_t b = mix(static_cast<uint32_t>(i) * 2 + 2);
    return {width * ((a % 1000) / 1000.0), height * ((b % 1000) / 1000.0),
            0.05 + (a >> 20) % 16 / 100.0, static_cast<uint8_t>(40 + b % 110)};
}

double pixels_per_mm(int dpi)
{
    return (dpi > 0 ? dpi : 300) / 25.4;
}

} // namespace

void BlankSheetRow(int y, int width, int height, int channels, int xdpi, int ydpi, uint8_t *row)
{
    const bool shadow = y < kShadowMm * pixels_per_mm(ydpi);
    for (int x = 0; x < width; ++x) {
        const int grain =
            static_cast<int>(mix(static_cast<uint32_t>(y) * 65599u + static_cast<uint32_t>(x)) %
                             5) -
            2;
        const Rgb paper = shadow ? level(kShadowLevel)
                                 : Rgb{static_cast<uint8_t>(kBlankPaper.r + grain),
                                       static_cast<uint8_t>(kBlankPaper.g + grain),
                                       static_cast<uint8_t>(kBlankPaper.b + grain)};
        fill(row, channels, x, x + 1, paper);
    }
    // Specks are round on the sheet, whatever the resolution in each
    // direction.
    for (int i = 0; i < kSpecks; ++i) {
        const Speck s = speck(i, width, height);
        const double dy = (y + 0.5 - s.y) / pixels_per_mm(ydpi);
        if (dy * dy > s.radius_mm * s.radius_mm)
            continue;
        const double half = sqrt(s.radius_mm * s.radius_mm - dy * dy) * pixels_per_mm(xdpi);
        const int x0 = std::max(0, static_cast<int>(lround(s.x - half)));
        const int x1 = std::min(width, static_cast<int>(lround(s.x + half)) + 1);
        fill(row, channels, x0, x1, level(s.level));
    }
}

namespace
{

// Compresses the rows that `draw(y, row)` gives as a baseline JPEG.
template <class Draw>
std::vector<uint8_t> encode_rows(int width, int height, int channels, int xdpi, int ydpi,
                                 int quality, Draw draw)
{
    std::vector<uint8_t> out;
    if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION ||
        (channels != 1 && channels != 3))
        return out;

    jpeg_compress_struct cinfo;
    ErrorJump err;
    memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    unsigned char *mem = nullptr;
    unsigned long mem_size = 0;
    std::vector<uint8_t> row(static_cast<size_t>(width) * channels);

    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        free(mem);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &mem_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.density_unit = 1; // dots per inch
    cinfo.X_density = static_cast<UINT16>(xdpi > 0 && xdpi < 65536 ? xdpi : 0);
    cinfo.Y_density = static_cast<UINT16>(ydpi > 0 && ydpi < 65536 ? ydpi : 0);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        draw(static_cast<int>(cinfo.next_scanline), row.data());
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    out.assign(mem, mem + mem_size);
    jpeg_destroy_compress(&cinfo);
    free(mem);
    return out;
}

} // namespace

std::vector<uint8_t> EncodeChartJpeg(int width, int height, int channels, int xdpi, int ydpi,
                                     int quality, int mark)
{
    return encode_rows(width, height, channels, xdpi, ydpi, quality, [&](int y, uint8_t *row) {
        ChartRow(y, width, height, channels, row);
        MarkRow(y, width, height, channels, mark, row);
    });
}

std::vector<uint8_t> EncodeBlankSheetJpeg(int width, int height, int channels, int xdpi, int ydpi,
                                          int quality)
{
    return encode_rows(width, height, channels, xdpi, ydpi, quality, [&](int y, uint8_t *row) {
        BlankSheetRow(y, width, height, channels, xdpi, ydpi, row);
    });
}

} // namespace tamrik_sim
