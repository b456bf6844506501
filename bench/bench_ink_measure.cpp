/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The measure that says whether a feeder sheet is blank, against the whole
// decode of the same bytes (what the page costs anyway): A4 pages of text
// and blank sheets of the simulator, gray and colour, at the device's 300
// and 600 dpi. The measure's share of a page's time is the ratio of the two
// in one run; on a shared machine run it with
// --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <string.h>

#include <map>
#include <tuple>
#include <vector>

#include "image/ink_measure.h"
#include "jpeg_fixture.h"
#include "page_fixture.h"
#include "tools/sim/test_chart.h"

namespace
{

// A page by its resolution, its channels and whether it is blank.
const std::vector<uint8_t> &page(unsigned dpi, unsigned channels, bool blank)
{
    static std::map<std::tuple<unsigned, unsigned, bool>, std::vector<uint8_t>> pages;
    std::vector<uint8_t> &jpeg = pages[{dpi, channels, blank}];
    if (jpeg.empty()) {
        const bench_page::Size size = bench_page::a4(dpi);
        jpeg = blank ? tamrik_sim::EncodeBlankSheetJpeg(int(size.width), int(size.height),
                                                        int(channels), int(dpi), int(dpi), 85)
                     : fixture::encode_jpeg(bench_page::make_page(size, channels, dpi), size.width,
                                            size.height, int(channels), 85);
    }
    return jpeg;
}

void Measure(benchmark::State &state)
{
    const unsigned dpi = unsigned(state.range(0)), channels = unsigned(state.range(1));
    const std::vector<uint8_t> &jpeg = page(dpi, channels, state.range(2) != 0);
    const bench_page::Size size = bench_page::a4(dpi);
    tamrik::InkPage ink_page;
    ink_page.x_dpi = ink_page.y_dpi = dpi;
    ink_page.max_width = size.width;
    ink_page.max_height = size.height;
    const tamrik::StreamCopy copy = [&jpeg](size_t offset, char *out, size_t max) -> size_t {
        if (offset >= jpeg.size())
            return 0;
        const size_t n = std::min(max, jpeg.size() - offset);
        memcpy(out, jpeg.data() + offset, n);
        return n;
    };
    bool blank = false;
    for (auto _ : state) {
        blank = tamrik::MeasureInk(copy, ink_page).blank();
        benchmark::DoNotOptimize(blank);
    }
    state.SetLabel(blank ? "blank" : "not blank");
}

void WholeDecode(benchmark::State &state)
{
    const std::vector<uint8_t> &jpeg =
        page(unsigned(state.range(0)), unsigned(state.range(1)), state.range(2) != 0);
    for (auto _ : state) {
        std::vector<uint8_t> pixels = fixture::decode_jpeg(jpeg);
        benchmark::DoNotOptimize(pixels.data());
    }
}

// dpi, channels, blank
void Pages(benchmark::internal::Benchmark *b)
{
    for (int dpi : {300, 600})
        for (int channels : {1, 3})
            for (int blank : {0, 1})
                b->Args({dpi, channels, blank});
    b->ArgNames({"dpi", "channels", "blank"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(Measure)->Apply(Pages);
BENCHMARK(WholeDecode)->Apply(Pages);

} // namespace

BENCHMARK_MAIN();
