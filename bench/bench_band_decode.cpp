/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A 600 dpi A4 colour page decoded band by band from memory by the streaming
// decoder (bands of 32768 bytes), on the caller's thread and on a worker,
// against the whole decode of the same bytes as the page decoder does it
// (from memory, and from a page file through velkor_sane_decompress). Two
// pairs: the page stored (the band decoder's lines copied into a page block,
// the whole decode writing into one), and the lines only (each line used
// where the decoder left it; the whole decode reads every line into one line
// buffer), which leaves the decoders' own work. On a shared machine compare
// within one run, the repetitions interleaved: run it with
// --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image/band_decode.h"
#include "image/page_block.h"
#include "image/page_decode.h"
#include "jpeg_fixture.h"
#include "page_fixture.h"
#include "velkor_types.h"

namespace
{

struct Page {
    std::vector<uint8_t> jpeg;
    std::string file;
    size_t stride = 0, rows = 0;

    Page()
    {
        const bench_page::Size size = bench_page::a4(600);
        jpeg = fixture::encode_jpeg(bench_page::make_page(size, 3, 600), size.width, size.height, 3,
                                    85);
        stride = size_t(size.width) * 3;
        rows = size.height;
        const char *tmp = getenv("TMPDIR");
        file = std::string(tmp ? tmp : "/tmp") + "/tamrik_bench_band_" + std::to_string(getpid()) +
               ".jpg";
        fixture::write_file(file, jpeg);
    }
    ~Page()
    {
        unlink(file.c_str());
    }
};

const Page &page()
{
    static const Page p;
    return p;
}

// The band source reads the page's bytes in order; the band function has no
// context argument.
struct Reader {
    const std::vector<uint8_t> *bytes;
    size_t pos;
};
Reader gReader;

int next_band(char *buffer, size_t *size)
{
    const size_t left = gReader.bytes->size() - gReader.pos;
    if (left == 0) {
        *size = 0;
        return SCAN_STATUS_EOF;
    }
    const size_t n = left < JPEG_BAND_CAPACITY ? left : JPEG_BAND_CAPACITY;
    memcpy(buffer, gReader.bytes->data() + gReader.pos, n);
    gReader.pos += n;
    *size = n;
    return SCAN_STATUS_GOOD;
}

struct Sink {
    uint8_t *block; // null: the lines are only looked at
    size_t lines;
    unsigned int sum;
};

void take_line(unsigned char *data, size_t size, int line, void *caller)
{
    Sink *sink = static_cast<Sink *>(caller);
    if (sink->block != nullptr)
        memcpy(sink->block + size * size_t(line), data, size);
    else
        sink->sum += data[size / 2];
    ++sink->lines;
}

const char *pair(bool store)
{
    return store ? "page stored" : "lines only";
}

void BM_BandDecode(benchmark::State &state)
{
    const Page &p = page();
    const bool threaded = state.range(0) != 0;
    const bool store = state.range(1) != 0;
    for (auto _ : state) {
        Sink sink = {store ? static_cast<uint8_t *>(imageproc::AllocatePageBlock(p.stride * p.rows))
                           : nullptr,
                     0, 0};
        gReader = {&p.jpeg, 0};
        JpegDecompressInfo info;
        memset(&info, 0, sizeof info);
        info.callback = take_line;
        info.getBandFunc = next_band;
        info.caller = &sink;
        JPEGDecompressStart(&info, threaded);
        JPEGDecompressEnd(&info);
        benchmark::DoNotOptimize(sink.block);
        benchmark::DoNotOptimize(sink.sum);
        free(sink.block);
        if (sink.lines != p.rows) {
            state.SkipWithError("lines missing");
            break;
        }
    }
    state.SetLabel(
        std::string(threaded ? "bands, on a worker, " : "bands, on the caller's thread, ") +
        pair(store));
}

void BM_WholeDecode(benchmark::State &state)
{
    const Page &p = page();
    const bool store = state.range(0) != 0;
    std::vector<uint8_t> one_line(p.stride);
    for (auto _ : state) {
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, p.jpeg.data(), (unsigned long)p.jpeg.size());
        jpeg_read_header(&cinfo, TRUE);
        jpeg_start_decompress(&cinfo);
        uint8_t *block =
            store ? static_cast<uint8_t *>(imageproc::AllocatePageBlock(p.stride * p.rows))
                  : nullptr;
        unsigned int sum = 0;
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = store ? block + p.stride * cinfo.output_scanline : one_line.data();
            jpeg_read_scanlines(&cinfo, &row, 1);
            if (!store)
                sum += row[p.stride / 2];
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(sum);
        free(block);
    }
    state.SetLabel(std::string("whole, from memory, ") + pair(store));
}

void BM_PageFileDecode(benchmark::State &state)
{
    const Page &p = page();
    velkor_scanner_t handle;
    memset(&handle, 0, sizeof handle);
    for (auto _ : state) {
        if (velkor_sane_decompress(&handle, p.file.c_str()) != SCAN_STATUS_GOOD) {
            state.SkipWithError("decode failed");
            break;
        }
        free(handle.src_img.img_data);
        handle.src_img.img_data = nullptr;
    }
    state.SetLabel("whole, from the page file");
}

// Arguments: page stored (1) or lines only (0); for the band decoder first
// on a worker (1) or on the caller's thread (0).
BENCHMARK(BM_WholeDecode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BandDecode)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PageFileDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
