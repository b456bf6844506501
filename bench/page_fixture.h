/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A synthetic scanned A4 page: paper with a little sensor noise, lines of
// dark text strokes and a photograph-like block with smooth gradients.
#ifndef TAMRIK_BENCH_PAGE_FIXTURE_H
#define TAMRIK_BENCH_PAGE_FIXTURE_H

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <vector>

namespace bench_page
{

struct Size {
    unsigned int width, height;
};

// A4 (210 x 297 mm) in pixels at a resolution, truncated as the driver does.
inline Size a4(unsigned int dpi)
{
    return {(unsigned int)(210.0 * dpi / 25.4), (unsigned int)(297.0 * dpi / 25.4)};
}

inline uint32_t hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

inline std::vector<uint8_t> make_page(Size size, unsigned int channels, unsigned int dpi)
{
    const unsigned int w = size.width, h = size.height;
    std::vector<uint8_t> page(size_t(w) * h * channels);
    const unsigned int line = dpi / 6, glyph = dpi / 12, stroke = std::max(1u, dpi / 100);
    for (unsigned int y = 0; y < h; ++y) {
        for (unsigned int x = 0; x < w; ++x) {
            uint8_t *px = &page[(size_t(y) * w + x) * channels];
            const uint32_t n = hash(y * 65599u + x);
            const bool photo = x > w / 8 && x < w / 2 && y > h * 5 / 8 && y < h * 7 / 8;
            if (photo) {
                const double fx = double(x) / w, fy = double(y) / h;
                for (unsigned int c = 0; c < channels; ++c) {
                    const double v = 128 + 90 * sin(9 * fx + 3 * c) * cos(7 * fy - c) +
                                     int(n >> (8 * c) & 7) - 3;
                    px[c] = (uint8_t)std::min(255.0, std::max(0.0, v));
                }
                continue;
            }
            // Text: in every line band, glyph cells with a few strokes each.
            bool ink = false;
            const unsigned int band = y % line;
            if (x > w / 10 && x < w * 9 / 10 && y > h / 10 && band < glyph) {
                const unsigned int cell = x / glyph, gx = x % glyph;
                const uint32_t g = hash(cell * 7919u + y / line);
                if (g % 9 != 0) { // a blank now and then between words
                    ink = (gx < stroke && (g & 1)) || (band < stroke && (g & 2)) ||
                          (gx >= glyph / 2 && gx < glyph / 2 + stroke && (g & 4)) ||
                          (band >= glyph - stroke && (g & 8));
                }
            }
            const uint8_t base = ink ? 30 : 238;
            for (unsigned int c = 0; c < channels; ++c)
                px[c] = uint8_t(base + int(n >> (8 * c) & 3) - 1);
        }
    }
    return page;
}

// A page to scale: the A4 page at one resolution and the size it takes at
// another, as the scan path computes it.
struct ScaleJob {
    std::vector<uint8_t> src;
    unsigned int sw, sh, dw, dh, channels;
    double ratio;
};

// The job from `from` to `to` dpi in 1 or 3 channels, made once.
inline const ScaleJob &scale_job(unsigned int from, unsigned int to, unsigned int channels)
{
    static std::map<unsigned int, ScaleJob> jobs;
    const unsigned int key = (from * 10000 + to) * 10 + channels;
    auto it = jobs.find(key);
    if (it != jobs.end())
        return it->second;
    const Size size = a4(from);
    ScaleJob j;
    j.src = make_page(size, channels, from);
    j.sw = size.width;
    j.sh = size.height;
    j.ratio = double(to) / double(from);
    j.dw = (unsigned int)(j.sw * j.ratio + 0.00001);
    j.dh = (unsigned int)(j.ratio * j.sh + 0.00001);
    j.channels = channels;
    return jobs[key] = std::move(j);
}

} // namespace bench_page

#endif
