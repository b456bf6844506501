/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Test pages for the scalers and a comparison that names the first sample
// that differs.
#ifndef TAMRIK_TESTS_SCALING_PAGES_H
#define TAMRIK_TESTS_SCALING_PAGES_H

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

namespace scaling_pages
{

using Page = std::vector<uint8_t>;

// Which way the page's stripes change: across the columns, or down the rows.
enum class Stripes { Across, Down };

// A page with what makes scaling hard: noise, hard black/white edges (which
// overshoot with both kernels) and flat areas, in zones that change along
// both axes; one zone has stripes that change across or down the page.
inline Page test_page(unsigned int w, unsigned int h, unsigned int ch, unsigned int seed,
                      Stripes stripes = Stripes::Across)
{
    std::mt19937 rng(seed);
    Page p(size_t(w) * h * ch);
    for (unsigned int y = 0; y < h; ++y)
        for (unsigned int x = 0; x < w; ++x)
            for (unsigned int c = 0; c < ch; ++c) {
                uint8_t v;
                const unsigned int zone = (x / 5 + y / 3 + c) % 4;
                const unsigned int stripe = stripes == Stripes::Across ? x : y;
                if (zone == 0)
                    v = (uint8_t)rng();
                else if (zone == 1)
                    v = ((x + y) & 1) ? 255 : 0;
                else if (zone == 2)
                    v = (stripe / 2) % 2 ? 255 : 0;
                else
                    v = 200;
                p[(size_t(y) * w + x) * ch + c] = v;
            }
    return p;
}

// "" when a and b are equal; else their sizes, or the first sample that
// differs with its place on a page w pixels wide of ch channels.
inline std::string first_difference(const Page &a, const Page &b, unsigned int w, unsigned int ch)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "sample " + std::to_string(i) + " (x " + std::to_string(i / ch % w) + ", y " +
                   std::to_string(i / ch / w) + "): " + std::to_string(a[i]) + " vs " +
                   std::to_string(b[i]);
    return "";
}

} // namespace scaling_pages

#endif
