// A 600 dpi A4 colour page decoded band by band from memory by the streaming
// decoder (bands of 32768 bytes, every line stored into a page block), on the
// caller's thread and on a worker, against the whole decode of the same
// bytes into a page block, as the page decoder does it (from memory, and
// from a page file through velkor_sane_decompress). On a shared machine
// compare within one run, the repetitions interleaved: run it with
// --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/jpegdecompress.h"
#include "core/scan/imageproc.h"
#include "core/scan/sane_decode.h"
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
    uint8_t *block;
    size_t lines;
};

void store_line(unsigned char *data, size_t size, int line, void *caller)
{
    Sink *sink = static_cast<Sink *>(caller);
    memcpy(sink->block + size * size_t(line), data, size);
    ++sink->lines;
}

void BM_BandDecode(benchmark::State &state)
{
    const Page &p = page();
    const bool threaded = state.range(0) != 0;
    for (auto _ : state) {
        Sink sink = {static_cast<uint8_t *>(imageproc::AllocatePageBlock(p.stride * p.rows)), 0};
        gReader = {&p.jpeg, 0};
        JpegDecompressInfo info;
        memset(&info, 0, sizeof info);
        info.callback = store_line;
        info.getBandFunc = next_band;
        info.caller = &sink;
        JPEGDecompressStart(&info, threaded);
        JPEGDecompressEnd(&info);
        benchmark::DoNotOptimize(sink.block);
        free(sink.block);
        if (sink.lines != p.rows) {
            state.SkipWithError("lines missing");
            break;
        }
    }
    state.SetLabel(threaded ? "bands, on a worker" : "bands, on the caller's thread");
}

void BM_WholeDecode(benchmark::State &state)
{
    const Page &p = page();
    for (auto _ : state) {
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, p.jpeg.data(), (unsigned long)p.jpeg.size());
        jpeg_read_header(&cinfo, TRUE);
        jpeg_start_decompress(&cinfo);
        uint8_t *block = static_cast<uint8_t *>(imageproc::AllocatePageBlock(p.stride * p.rows));
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = block + p.stride * cinfo.output_scanline;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(block);
        free(block);
    }
    state.SetLabel("whole, from memory");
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

BENCHMARK(BM_WholeDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BandDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageFileDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
