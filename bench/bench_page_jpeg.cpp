/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Writes a page as a device sends it: a baseline JPEG of quality 85, in
// colour or gray, of the synthetic scanned A4 page of the benchmarks
// (page_fixture.h) or of the simulator's chart at A4.
//   bench-page-jpeg DPI FILE [colour|gray] [paper|chart]
// DPI may be XDPIxYDPI (1200x600: a page as the device scans it for 1200
// dpi).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "jpeg_fixture.h"
#include "page_fixture.h"
#include "tools/sim/test_chart.h"

int main(int argc, char **argv)
{
    const char *colour = argc > 3 ? argv[3] : "colour";
    const char *kind = argc > 4 ? argv[4] : "paper";
    const bool gray = strcmp(colour, "gray") == 0, chart = strcmp(kind, "chart") == 0;
    if (argc < 3 || argc > 5 || (!gray && strcmp(colour, "colour") != 0) ||
        (!chart && strcmp(kind, "paper") != 0)) {
        fputs("usage: bench-page-jpeg DPI FILE [colour|gray] [paper|chart]\n", stderr);
        return 2;
    }
    char *rest = nullptr;
    const unsigned int dpi = static_cast<unsigned int>(strtoul(argv[1], &rest, 10));
    const unsigned int ydpi =
        *rest == 'x' ? static_cast<unsigned int>(strtoul(rest + 1, nullptr, 10)) : dpi;
    if (dpi < 50 || dpi > 1200 || ydpi < 50 || ydpi > 1200) {
        fputs("bench-page-jpeg: DPI from 50 to 1200\n", stderr);
        return 2;
    }
    const int channels = gray ? 1 : 3;
    const bench_page::Size size = {bench_page::a4(dpi).width, bench_page::a4(ydpi).height};
    const auto jpeg =
        chart ? tamrik_sim::EncodeChartJpeg(int(size.width), int(size.height), channels, int(dpi),
                                            int(ydpi), 85)
              : fixture::encode_jpeg(bench_page::make_page(size, unsigned(channels), ydpi),
                                     size.width, size.height, channels, 85);
    if (!fixture::write_file(argv[2], jpeg)) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
