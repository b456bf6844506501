/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The stream scaler against ScalePage on an A4 page, 600 -> 400 and
// 300 -> 100 dpi, colour and gray, at one thread and at the default of up to
// four. The stream scaler gets the source rows one by one and its sink
// copies each scaled row into a page, as a reader filling a buffer would.
// Compare the medians of one run, with the repetitions interleaved:
//   build/bench/bench_stream_scaler --benchmark_repetitions=9
//   --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "image/stream_scaler.h"
#include "page_fixture.h"

namespace
{

using Job = bench_page::ScaleJob;

const Job &job(unsigned int from, unsigned int to, unsigned int channels)
{
    return bench_page::scale_job(from, to, channels);
}

std::string label(benchmark::State &state)
{
    return std::to_string(state.range(0)) + "->" + std::to_string(state.range(1)) + " " +
           (state.range(2) == 3 ? "colour" : "gray") +
           (state.range(3) ? ", 1 thread" : ", default threads");
}

void BM_ScalePage(benchmark::State &state)
{
    const Job &j =
        job((unsigned)state.range(0), (unsigned)state.range(1), (unsigned)state.range(2));
    std::vector<uint8_t> dst(size_t(j.dw) * j.dh * j.channels);
    imageproc::ScaleOptions opt;
    opt.threads = (unsigned)state.range(3);
    for (auto _ : state) {
        if (imageproc::ScalePage(j.src.data(), j.sw, j.sh, j.channels, dst.data(), j.dw, j.dh,
                                 opt) != SCAN_STATUS_GOOD) {
            state.SkipWithError("scaling failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetLabel(label(state));
}

struct Sink {
    uint8_t *page;
    size_t pitch;
};

bool copy_row(void *ctx, const uint8_t *row, unsigned int y)
{
    const Sink &s = *static_cast<const Sink *>(ctx);
    memcpy(s.page + y * s.pitch, row, s.pitch);
    return true;
}

void BM_StreamScaler(benchmark::State &state)
{
    const Job &j =
        job((unsigned)state.range(0), (unsigned)state.range(1), (unsigned)state.range(2));
    std::vector<uint8_t> dst(size_t(j.dw) * j.dh * j.channels);
    imageproc::ScaleOptions opt;
    opt.threads = (unsigned)state.range(3);
    Sink sink = {dst.data(), size_t(j.dw) * j.channels};
    const size_t pitch = size_t(j.sw) * j.channels;
    for (auto _ : state) {
        imageproc::StreamScaler s(j.sw, j.sh, j.channels, j.dw, j.dh, opt, copy_row, &sink);
        // From the page, or as from a decoder's line buffer, which is in the
        // cache: the first 8 rows of the page over and over.
        const unsigned int mask = state.range(4) ? 7 : ~0u;
        for (unsigned int y = 0; y < j.sh; ++y)
            s.Push(j.src.data() + (y & mask) * pitch);
        if (s.Finish() != SCAN_STATUS_GOOD) {
            state.SkipWithError("scaling failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetLabel(label(state) + (state.range(4) ? ", rows from a line buffer" : ""));
}

void cases(benchmark::internal::Benchmark *b, std::vector<int> sources)
{
    for (auto [from, to] : {std::pair<int, int>{600, 400}, std::pair<int, int>{300, 100}})
        for (int channels : {1, 3})
            for (int t : {1, 0})
                for (int source : sources)
                    b->Args({from, to, channels, t, source});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ScalePage)->Apply([](benchmark::internal::Benchmark *b) { cases(b, {0}); });
BENCHMARK(BM_StreamScaler)->Apply([](benchmark::internal::Benchmark *b) { cases(b, {0, 1}); });

} // namespace

BENCHMARK_MAIN();
