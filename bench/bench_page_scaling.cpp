/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// ScaleDownPage on an A4 page, 600 -> 400 and 300 -> 100 dpi, colour and
// gray: the backend's passes (one thread and the default of up to four),
// the plain implementation the tests compare with, and libvips' resize with
// the Mitchell kernel (the backend's reduction kernel) at one and at four
// threads.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <map>
#include <vector>

#include <vips/vips.h>

#include "image/page_scaler.h"
#include "page_fixture.h"
#include "reference_scaler.h"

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
           (state.range(2) == 3 ? "colour" : "gray");
}

// The fourth argument is the thread count, 0 standing for the scaler's default. The label relies
// on the registered cases passing only 1 or 0.
void BM_ScaleDownPage(benchmark::State &state)
{
    const Job &j =
        job((unsigned)state.range(0), (unsigned)state.range(1), (unsigned)state.range(2));
    // The vector zeroes its memory here, so neither the allocation nor the first touch of its
    // pages falls into the timed loop.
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
    state.SetLabel(label(state) + (opt.threads ? ", 1 thread" : ", default threads"));
}

// The fourth argument is not read here; cases() adds it to every benchmark.
void BM_Reference(benchmark::State &state)
{
    const Job &j =
        job((unsigned)state.range(0), (unsigned)state.range(1), (unsigned)state.range(2));
    std::vector<uint8_t> dst(size_t(j.dw) * j.dh * j.channels);
    for (auto _ : state) {
        reference::scale(j.src.data(), j.sw, j.sh, j.channels, dst.data(), j.dw, j.dh);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetLabel(label(state));
}

void BM_VipsMitchell(benchmark::State &state)
{
    const Job &j =
        job((unsigned)state.range(0), (unsigned)state.range(1), (unsigned)state.range(2));
    // This setting holds for the whole process, so each case sets it again before its loop.
    vips_concurrency_set((int)state.range(3));
    for (auto _ : state) {
        // The image refers to the job's pixels without copying them. That works because the jobs
        // are cached for the life of the process and outlive it.
        VipsImage *in = vips_image_new_from_memory(j.src.data(), j.src.size(), (int)j.sw, (int)j.sh,
                                                   (int)j.channels, VIPS_FORMAT_UCHAR);
        VipsImage *out = nullptr;
        // A gap of 0 turns off the box-filter shrink that vips may run first, so the Mitchell
        // kernel does the whole reduction. The null pointer ends the option list.
        if (in == nullptr || vips_resize(in, &out, j.ratio, "kernel", VIPS_KERNEL_MITCHELL, "gap",
                                         0.0, nullptr) != 0) {
            state.SkipWithError(vips_error_buffer());
            break;
        }
        size_t bytes = 0;
        // vips evaluates lazily: vips_resize mostly sets up the pipeline, and the pixels are
        // computed when they are written out. This call therefore has to be inside the timed loop.
        void *pixels = vips_image_write_to_memory(out, &bytes);
        benchmark::DoNotOptimize(pixels);
        g_free(pixels);
        g_object_unref(out);
        g_object_unref(in);
    }
    state.SetLabel(label(state) + ", " + std::to_string(state.range(3)) + " thread(s)");
}

void cases(benchmark::internal::Benchmark *b, std::vector<int> threads)
{
    for (auto [from, to] : {std::pair<int, int>{600, 400}, std::pair<int, int>{300, 100}})
        for (int channels : {1, 3})
            for (int t : threads)
                b->Args({from, to, channels, t});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Apply passes nothing but the benchmark, so a lambda supplies the thread counts.
BENCHMARK(BM_ScaleDownPage)->Apply([](benchmark::internal::Benchmark *b) { cases(b, {1, 0}); });
BENCHMARK(BM_Reference)->Apply([](benchmark::internal::Benchmark *b) { cases(b, {1}); });
BENCHMARK(BM_VipsMitchell)->Apply([](benchmark::internal::Benchmark *b) { cases(b, {1, 4}); });

} // namespace

int main(int argc, char **argv)
{
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    // With the operation cache emptied, vips keeps no finished operations or their images between
    // passes, and no resize can be answered from an earlier one.
    vips_cache_set_max(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vips_shutdown();
    return 0;
}
