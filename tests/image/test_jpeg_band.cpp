/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The streaming band decoder against streams fed band by band from memory:
// what the line callback receives, in both modes (on a worker thread and on
// the caller's), when the stream is good, cut short, broken or canceled.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "image/band_decode.h"
#include "jpeg_fixture.h"
#include "velkor_types.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// A page with detail in every block: gradients and a little noise.
Bytes test_pixels(unsigned int w, unsigned int h, unsigned int channels)
{
    Bytes p(size_t(w) * h * channels);
    for (unsigned int y = 0; y < h; ++y)
        for (unsigned int x = 0; x < w; ++x)
            for (unsigned int c = 0; c < channels; ++c)
                p[(size_t(y) * w + x) * channels + c] =
                    uint8_t((x * 3 + y * 2 + c * 70 + ((x * 7919u + y * 104729u) >> 3) % 23) & 255);
    return p;
}

// What the band function does at each call. Past the last step it answers
// end of stream (and the call is counted).
struct Step {
    int result;  // SCAN_STATUS_GOOD, SCAN_STATUS_EOF or a failure code
    size_t size; // the length reported; a band copies that many bytes of the
                 // stream, at most the capacity
};

// The band function has no context argument: the feed of the running decode
// is process-wide. A worker touches it only while it runs; the test reads it
// after the join.
struct Feed {
    Bytes stream;
    std::vector<Step> steps;
    size_t pos = 0;
    int calls = 0;
};
Feed gFeed;

int feed_band(char *buffer, size_t *size)
{
    Feed &f = gFeed;
    const size_t call = size_t(f.calls++);
    const Step step = call < f.steps.size() ? f.steps[call] : Step{SCAN_STATUS_EOF, 0};
    if (step.result == SCAN_STATUS_GOOD) {
        const size_t n = std::min({step.size, f.stream.size() - f.pos, size_t(JPEG_BAND_CAPACITY)});
        memcpy(buffer, f.stream.data() + f.pos, n);
        f.pos += n;
    }
    *size = step.size;
    return step.result;
}

// The stream in bands of `band` bytes, then the end.
std::vector<Step> bands(const Bytes &stream, size_t band)
{
    std::vector<Step> steps;
    for (size_t at = 0; at < stream.size(); at += band)
        steps.push_back({SCAN_STATUS_GOOD, std::min(band, stream.size() - at)});
    steps.push_back({SCAN_STATUS_EOF, 0});
    return steps;
}

// The first `n` bands of `band` bytes, then the given step.
std::vector<Step> bands_then(size_t n, size_t band, Step last)
{
    std::vector<Step> steps(n, Step{SCAN_STATUS_GOOD, band});
    steps.push_back(last);
    return steps;
}

// What the line callback saw.
struct Lines {
    JpegDecompressInfo *info = nullptr;
    Bytes pixels;
    std::vector<size_t> sizes;
    std::vector<int> indexes;
    int header_width_seen = -1; // imageWidth as the first callback saw it
    int cancel_at = -1;         // the callback of this index sets cancel

    // The callback of index hold_at waits until the test thread has set
    // cancel (threaded mode).
    int hold_at = -1;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false;
};

void collect(unsigned char *data, size_t size, int line, void *caller)
{
    Lines *lines = static_cast<Lines *>(caller);
    if (lines->indexes.empty())
        lines->header_width_seen = lines->info->imageWidth;
    lines->pixels.insert(lines->pixels.end(), data, data + size);
    lines->sizes.push_back(size);
    lines->indexes.push_back(line);
    if (line == lines->cancel_at)
        __atomic_store_n(&lines->info->cancel, true, __ATOMIC_RELEASE);
    if (line == lines->hold_at) {
        std::unique_lock<std::mutex> lock(lines->mutex);
        lines->holding = true;
        lines->changed.notify_all();
        lines->changed.wait(lock, [&] { return lines->released; });
    }
}

// One decode of `stream` fed by `steps`.
struct Decode {
    JpegDecompressInfo info;
    Lines lines;
    int end_result = -1;

    Decode()
    {
        memset(&info, 0, sizeof info);
        info.callback = collect;
        info.getBandFunc = feed_band;
        info.caller = &lines;
        lines.info = &info;
    }

    void start(const Bytes &stream, std::vector<Step> steps, bool threaded)
    {
        gFeed = Feed();
        gFeed.stream = stream;
        gFeed.steps = std::move(steps);
        JPEGDecompressStart(&info, threaded);
        if (!threaded) {
            EXPECT_EQ(info.workID, pthread_t(0));
        }
    }

    void end()
    {
        end_result = JPEGDecompressEnd(&info);
        EXPECT_EQ(end_result, 0);
        EXPECT_EQ(info.workID, pthread_t(0));
        EXPECT_EQ(info.sourceMgr, nullptr) << "the band source is released when the decode ends";
    }

    void run(const Bytes &stream, std::vector<Step> steps, bool threaded)
    {
        start(stream, std::move(steps), threaded);
        end();
    }
};

struct Image {
    unsigned int width, height, channels;
    Bytes pixels;
    Bytes stream;
};

Image make_image(unsigned int w, unsigned int h, unsigned int channels,
                 const fixture::JpegOptions &options = {})
{
    Image im{w, h, channels, test_pixels(w, h, channels), {}};
    im.stream = fixture::encode_jpeg(im.pixels, w, h, int(channels), options);
    return im;
}

class BandDecode : public ::testing::TestWithParam<bool>
{
  protected:
    bool threaded() const
    {
        return GetParam();
    }
};

// Every line once, in order, at its full size, with the pixels of the
// whole-stream decode.
void expect_whole_page(const Decode &d, const Image &im, const std::string &what)
{
    const size_t stride = size_t(im.width) * im.channels;
    ASSERT_EQ(d.lines.indexes.size(), im.height) << what;
    for (unsigned int i = 0; i < im.height; ++i) {
        EXPECT_EQ(d.lines.indexes[i], int(i)) << what;
        EXPECT_EQ(d.lines.sizes[i], stride) << what;
    }
    EXPECT_TRUE(d.lines.pixels == fixture::decode_jpeg(im.stream)) << what;
}

TEST_P(BandDecode, GreyAndColourStreamsInBandsGiveEveryLineAndTheHeader)
{
    fixture::JpegOptions dpi;
    dpi.density_unit = 1;
    dpi.x_density = 300;
    dpi.y_density = 600;
    fixture::JpegOptions progressive = dpi;
    progressive.progressive = true;
    const Image grey = make_image(64, 100, 1, dpi);
    const Image colour = make_image(80, 61, 3, dpi);
    const Image wide = make_image(900, 40, 3, progressive);
    // The same grey stream without its end-of-image marker: the decode asks
    // once more and gets the end of the stream.
    const Bytes grey_unended(grey.stream.begin(), grey.stream.end() - 2);
    std::vector<Step> unended = bands(grey_unended, grey_unended.size() / 3 + 1);
    const struct {
        const char *what;
        const Image &image;
        std::vector<Step> steps;
        J_COLOR_SPACE space;
        size_t fetches; // the data bands, and the end when the stream lacks its end marker
    } cases[] = {
        {"grey in three bands", grey, bands(grey.stream, grey.stream.size() / 3 + 1), JCS_GRAYSCALE,
         3},
        {"grey in three bands, the end marker left to the source", grey, unended, JCS_GRAYSCALE, 4},
        {"grey a byte at a time", grey, bands(grey.stream, 1), JCS_GRAYSCALE, grey.stream.size()},
        {"colour in bands of 1000 bytes", colour, bands(colour.stream, 1000), JCS_RGB,
         (colour.stream.size() + 999) / 1000},
        {"colour in one band", colour, bands(colour.stream, JPEG_BAND_CAPACITY), JCS_RGB, 1},
        {"progressive colour, full bands", wide, bands(wide.stream, JPEG_BAND_CAPACITY), JCS_RGB,
         (wide.stream.size() + JPEG_BAND_CAPACITY - 1) / JPEG_BAND_CAPACITY},
        {"progressive colour in bands of 333 bytes", wide, bands(wide.stream, 333), JCS_RGB,
         (wide.stream.size() + 332) / 333},
    };
    for (const auto &c : cases) {
        Decode d;
        d.run(c.image.stream, c.steps, threaded());
        expect_whole_page(d, c.image, c.what);
        EXPECT_EQ(gFeed.calls, int(c.fetches)) << c.what << ": every band, then no more";
        EXPECT_EQ(d.info.imageWidth, int(c.image.width)) << c.what;
        EXPECT_EQ(d.lines.header_width_seen, int(c.image.width)) << c.what;
        EXPECT_EQ(d.info.imageHeight, int(c.image.height)) << c.what;
        EXPECT_EQ(d.info.num_components, int(c.image.channels)) << c.what;
        EXPECT_EQ(d.info.colorSpace, c.space) << c.what;
        EXPECT_EQ(d.info.density_unit, 1) << c.what;
        EXPECT_EQ(d.info.X_density, 300) << c.what;
        EXPECT_EQ(d.info.Y_density, 600) << c.what;
    }
}

// Marker segments the library does not read are skipped by their length:
// their payloads here look like markers (an end of image, a frame header),
// and are longer than a band.
TEST_P(BandDecode, ApplicationMarkersAreSkippedAcrossBands)
{
    Bytes fake_markers;
    while (fake_markers.size() < 40000) {
        const uint8_t chunk[] = {0xFF, 0xD9, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xD8, 0x42};
        fake_markers.insert(fake_markers.end(), chunk, chunk + sizeof chunk);
    }
    fixture::JpegOptions options;
    options.markers = {{JPEG_APP0 + 1, fake_markers},
                       {JPEG_COM, Bytes{0xFF, 0xD9, 'n', 'o', 't', 'e'}},
                       {JPEG_APP0 + 13, Bytes(JPEG_BAND_CAPACITY - 100, 0xFF)}};
    const Image im = make_image(48, 32, 3, options);
    for (size_t band : {size_t(1), size_t(1000), size_t(JPEG_BAND_CAPACITY)}) {
        Decode d;
        d.run(im.stream, bands(im.stream, band), threaded());
        expect_whole_page(d, im, "bands of " + std::to_string(band));
    }
}

// A fetch that fails, a band the cache cannot hold, or no band function at
// all ends the stream like its end: the library gets an end-of-image marker,
// gives what it has (the missing part of the page filled in, with its
// warning), and the band function is never called again.
TEST_P(BandDecode, BrokenFetchesEndTheStreamAndNoFetchFollows)
{
    const Image im = make_image(64, 100, 1);
    ASSERT_GT(im.stream.size(), 2000u);
    const size_t stride = im.width;
    const auto expect_all_lines = [&](const Decode &d, const std::string &what) {
        ASSERT_EQ(d.lines.indexes.size(), im.height) << what;
        for (size_t i = 0; i < im.height; ++i) {
            EXPECT_EQ(d.lines.indexes[i], int(i)) << what;
            EXPECT_EQ(d.lines.sizes[i], stride) << what;
        }
        EXPECT_EQ(gFeed.calls, 3) << what << ": no fetch after the end";
    };

    // The end of the stream after two bands: the page is what the first
    // 1000 bytes and an end marker decode to.
    Bytes cut(im.stream.begin(), im.stream.begin() + 1000);
    cut.push_back(0xFF);
    cut.push_back(JPEG_EOI);
    Decode ended;
    ended.run(im.stream, bands_then(2, 500, {SCAN_STATUS_EOF, 0}), threaded());
    expect_all_lines(ended, "end before the stream's end");
    EXPECT_TRUE(ended.lines.pixels == fixture::decode_jpeg(cut));

    // A failed fetch instead: the same, except the bytes of the block in
    // progress; its first rows are still the page's.
    Decode failed;
    failed.run(im.stream, bands_then(2, 500, {SCAN_STATUS_IO_ERROR, 0}), threaded());
    expect_all_lines(failed, "failure in mid-stream");
    const Bytes whole = fixture::decode_jpeg(im.stream);
    ASSERT_EQ(failed.lines.pixels.size(), whole.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 8 * stride, failed.lines.pixels.begin()));

    // Every other way a fetch goes wrong ends the stream as that failure does.
    const struct {
        const char *what;
        Step step;
    } failures[] = {
        {"cancellation code", {SCAN_STATUS_CANCELLED, 0}},
        {"band of 0 bytes", {SCAN_STATUS_GOOD, 0}},
        {"band larger than the cache", {SCAN_STATUS_GOOD, JPEG_BAND_CAPACITY + 1}},
        {"band of far more than the cache", {SCAN_STATUS_GOOD, 40000}},
    };
    for (const auto &f : failures) {
        Decode d;
        d.run(im.stream, bands_then(2, 500, f.step), threaded());
        expect_all_lines(d, f.what);
        EXPECT_TRUE(d.lines.pixels == failed.lines.pixels) << f.what;
    }
}

// Before the first line the same ends leave nothing to decode; a failure in
// the middle of a marker segment (a table being read, or a segment being
// skipped) ends it there too, without another fetch.
TEST_P(BandDecode, BrokenFetchesBeforeTheImageGiveNoLines)
{
    const Image im = make_image(64, 100, 1);
    fixture::JpegOptions with_app1;
    with_app1.markers = {{JPEG_APP0 + 1, Bytes(30000, 0x55)}};
    const Image marked = make_image(64, 100, 1, with_app1);
    const struct {
        const char *what;
        const Bytes &stream;
        std::vector<Step> steps;
        bool with_band_function;
    } cases[] = {
        {"failure at the first fetch", im.stream, {{SCAN_STATUS_IO_ERROR, 0}}, true},
        {"band of 0 bytes first", im.stream, {{SCAN_STATUS_GOOD, 0}}, true},
        {"end of stream first", im.stream, {{SCAN_STATUS_EOF, 0}}, true},
        {"no band function", im.stream, {}, false},
        {"failure inside a table", im.stream, bands_then(1, 100, {SCAN_STATUS_IO_ERROR, 0}), true},
        {"end inside a table", im.stream, bands_then(1, 100, {SCAN_STATUS_EOF, 0}), true},
        {"failure inside a skipped segment", marked.stream,
         bands_then(5, 1000, {SCAN_STATUS_IO_ERROR, 0}), true},
        {"end inside a skipped segment", marked.stream, bands_then(5, 1000, {SCAN_STATUS_EOF, 0}),
         true},
    };
    for (const auto &c : cases) {
        Decode d;
        if (!c.with_band_function)
            d.info.getBandFunc = nullptr;
        d.run(c.stream, c.steps, threaded());
        EXPECT_TRUE(d.lines.indexes.empty()) << c.what;
        EXPECT_EQ(gFeed.calls, int(c.steps.size())) << c.what << ": no fetch after the end";
    }
}

// A record without a line callback still reads its stream to the end,
// and nothing is called through the missing pointer.
TEST_P(BandDecode, WithoutALineCallbackTheStreamIsReadToItsEnd)
{
    const Image im = make_image(64, 100, 3);
    Decode d;
    d.info.callback = nullptr;
    const std::vector<Step> steps = bands(im.stream, 700);
    d.run(im.stream, steps, threaded());
    EXPECT_EQ(gFeed.pos, im.stream.size());
    EXPECT_EQ(d.info.imageHeight, 100);
    EXPECT_TRUE(d.lines.indexes.empty());
}

// The library's fatal errors end the decode and release what it holds (the
// sanitizer build checks for leaks), whether they come before the header,
// while starting, or after the last line.
TEST_P(BandDecode, StreamsTheLibraryCannotDecodeEndTheDecodeAlone)
{
    const Image im = make_image(40, 24, 3);
    const std::string text = "P6\n40 24\n255\nnot a JPEG stream at all, only text";

    Bytes bad_scan = fixture::encode_jpeg(im.pixels, im.width, im.height, 3, 90, true);
    const size_t sos = fixture::find_marker(bad_scan, 0xDA, 1);
    ASSERT_NE(sos, std::string::npos);
    bad_scan[sos + 5] = 0x77; // a later scan names a component the frame lacks

    // A second frame header after the image data: the error comes when the
    // decode reads on to the end of the image, after the last line.
    Bytes second_frame = im.stream;
    const size_t sof = fixture::find_marker(im.stream, 0xC0);
    ASSERT_NE(sof, std::string::npos);
    const size_t sof_length = size_t(im.stream[sof + 2]) << 8 | im.stream[sof + 3];
    second_frame.insert(second_frame.end() - 2, im.stream.begin() + sof,
                        im.stream.begin() + sof + 2 + sof_length);

    const struct {
        const char *what;
        Bytes stream;
        unsigned int lines;
        bool header;
    } cases[] = {
        {"not a JPEG", Bytes(text.begin(), text.end()), 0, false},
        {"bad component in a later scan", bad_scan, 0, true},
        {"second frame header after the image", second_frame, im.height, true},
    };
    for (const auto &c : cases) {
        Decode d;
        d.run(c.stream, bands(c.stream, 100), threaded());
        EXPECT_EQ(d.lines.indexes.size(), c.lines) << c.what;
        EXPECT_EQ(d.info.imageWidth, c.header ? int(im.width) : 0) << c.what;
    }
}

TEST_P(BandDecode, CancelFromTheTenthCallbackStopsBeforeTheEleventh)
{
    const Image im = make_image(64, 100, 1);
    Decode d;
    d.lines.cancel_at = 9;
    d.run(im.stream, bands(im.stream, 400), threaded());
    EXPECT_EQ(d.lines.indexes.size(), 10u);
    EXPECT_LT(gFeed.calls, int(bands(im.stream, 400).size())) << "the rest is not fetched";
}

INSTANTIATE_TEST_SUITE_P(Modes, BandDecode, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "OnAWorker" : "OnTheCallersThread";
                         });

TEST(BandDecodeWorker, CancelFromTheControllingThreadStopsBeforeTheNextLine)
{
    const Image im = make_image(64, 100, 1);
    Decode d;
    d.lines.hold_at = 4;
    d.start(im.stream, bands(im.stream, 400), true);
    ASSERT_NE(d.info.workID, pthread_t(0));
    {
        std::unique_lock<std::mutex> lock(d.lines.mutex);
        d.lines.changed.wait(lock, [&] { return d.lines.holding; });
        __atomic_store_n(&d.info.cancel, true, __ATOMIC_RELEASE);
        d.lines.released = true;
        d.lines.changed.notify_all();
    }
    d.end();
    EXPECT_EQ(d.lines.indexes.size(), 5u) << "the line in progress is delivered, no other";
}

// The flag set at any moment, with nothing else between the threads: the
// lines are the page's first lines, in order.
TEST(BandDecodeWorker, CancelAtAnyMomentLeavesTheFirstLines)
{
    const Image im = make_image(256, 400, 3);
    const Bytes whole = fixture::decode_jpeg(im.stream);
    for (int delay_us : {0, 200, 1000, 5000}) {
        Decode d;
        d.start(im.stream, bands(im.stream, 512), true);
        if (delay_us > 0)
            usleep(useconds_t(delay_us));
        __atomic_store_n(&d.info.cancel, true, __ATOMIC_RELEASE);
        d.end();
        const size_t n = d.lines.indexes.size();
        EXPECT_LE(n, size_t(im.height)) << delay_us;
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(d.lines.indexes[i], int(i)) << delay_us;
        EXPECT_TRUE(std::equal(d.lines.pixels.begin(), d.lines.pixels.end(), whole.begin()))
            << delay_us;
    }
}

TEST(BandDecodeWorker, EndOfAnInlineDecodeReturnsAtOnce)
{
    JpegDecompressInfo info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(JPEGDecompressEnd(&info), 0);
    EXPECT_EQ(JPEGDecompressEnd(nullptr), 0);
}

// A worker that cannot be started leaves nothing behind that the end would
// join or the caller would have to release.
TEST(BandDecodeWorker, WorkerThatCannotStartLeavesNothingToJoin)
{
    pthread_attr_t normal, huge;
    ASSERT_EQ(pthread_getattr_default_np(&normal), 0);
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

    const Image im = make_image(16, 16, 1);
    Decode d;
    d.start(im.stream, bands(im.stream, 100), true);
    EXPECT_EQ(pthread_setattr_default_np(&normal), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&normal);

    EXPECT_EQ(d.info.workID, pthread_t(0));
    EXPECT_EQ(d.info.sourceMgr, nullptr);
    d.end();
    EXPECT_EQ(gFeed.calls, 0);
    EXPECT_TRUE(d.lines.indexes.empty());
}

} // namespace
