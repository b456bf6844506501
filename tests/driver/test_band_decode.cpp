/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A page of the simulated scanner decoded as it arrives: Drv_scanBand feeds
// the streaming decoder band by band, and the lines are the pixels that the
// page path (the page file, then the whole-file decode) gives for the same
// page. Over loopback TCP and the emulated USB device; with the decode on a
// worker thread too (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "image/band_decode.h"
#include "image/page_decode.h"
#include "tests/driver/driver_fixture.h"

namespace
{

using drvtest::Link;
using drvtest::SimDevice;

static_assert(DRV_SCAN_BAND_CAPACITY == JPEG_BAND_CAPACITY,
              "a band of the driver fills the decoder's cache at most");

// The bands the decoder fetched, and the results of the fetches.
struct Fetches {
    Bytes stream;
    std::vector<size_t> sizes;
    int last_status = -1;
};
Fetches gFetches;

int band_from_device(char *buffer, size_t *size)
{
    const SCAN_RESULT r = Drv_scanBand(buffer, size);
    gFetches.last_status = r.scan_status;
    if (r.scan_status == SCAN_STATUS_GOOD) {
        gFetches.sizes.push_back(*size);
        gFetches.stream.insert(gFetches.stream.end(), buffer, buffer + *size);
    }
    return r.scan_status;
}

struct Lines {
    Bytes pixels;
    int count = 0;
    bool in_order = true;
    size_t stride = 0;
};

void collect(unsigned char *data, size_t size, int line, void *caller)
{
    Lines *lines = static_cast<Lines *>(caller);
    lines->in_order = lines->in_order && line == lines->count;
    lines->stride = size;
    lines->pixels.insert(lines->pixels.end(), data, data + size);
    ++lines->count;
}

struct Mode {
    Link link;
    bool threaded;
};

class BandDecodeFromDevice : public drvtest::DriverTest, public ::testing::WithParamInterface<Mode>
{
};

TEST_P(BandDecodeFromDevice, LinesAreThePixelsOfTheWholeFileDecode)
{
    // Blocks of 50 000 bytes: the driver hands each out in two bands.
    tamrik_sim::DeviceConfig config;
    config.block_size = 50000;
    SimDevice dev(GetParam().link, config);
    const VELKOR_ScanParam colour = page_params(ScanSource_Flatbed, TrueColor, 300, 1200, 900);

    // The page decoded as it arrives.
    gFetches = Fetches();
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_start(colour), SCAN_STATUS_GOOD);
    Lines lines;
    JpegDecompressInfo info;
    memset(&info, 0, sizeof info);
    info.callback = collect;
    info.getBandFunc = band_from_device;
    info.caller = &lines;
    JPEGDecompressStart(&info, GetParam().threaded);
    EXPECT_EQ(info.workID != 0, GetParam().threaded);
    EXPECT_EQ(JPEGDecompressEnd(&info), 0);
    // The decode stops at the image's end marker; the page end is the next
    // answer of the device.
    std::vector<char> rest(DRV_SCAN_BAND_CAPACITY);
    size_t size = 0;
    EXPECT_EQ(Drv_scanBand(rest.data(), &size).scan_status, SCAN_STATUS_EOF);
    EXPECT_EQ(Drv_close(), SCAN_STATUS_GOOD);

    ASSERT_GT(gFetches.sizes.size(), 4u);
    EXPECT_EQ(gFetches.sizes[0], size_t(DRV_SCAN_BAND_CAPACITY)) << "a block in two bands";
    EXPECT_EQ(gFetches.sizes[1], 50000u - DRV_SCAN_BAND_CAPACITY);
    for (size_t s : gFetches.sizes)
        EXPECT_LE(s, size_t(DRV_SCAN_BAND_CAPACITY));
    EXPECT_EQ(info.imageWidth, 1200);
    EXPECT_EQ(info.imageHeight, 900);
    EXPECT_EQ(info.num_components, 3);
    EXPECT_EQ(info.colorSpace, JCS_RGB);
    EXPECT_EQ(lines.count, 900);
    EXPECT_TRUE(lines.in_order);
    EXPECT_EQ(lines.stride, 1200u * 3);

    // The same page through the page path: into a file, then decoded whole.
    const std::string file = path("page.jpg");
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_start(colour), SCAN_STATUS_GOOD);
    bool canceled = false;
    EXPECT_EQ(Drv_scan2File(file.c_str(), &canceled).scan_status, SCAN_STATUS_GOOD);
    EXPECT_EQ(Drv_close(), SCAN_STATUS_GOOD);
    EXPECT_TRUE(drvtest::FileBytes(file) == gFetches.stream) << "the device sent the same page";
    velkor_scanner_t handle;
    memset(&handle, 0, sizeof handle);
    ASSERT_EQ(velkor_sane_decompress(&handle, file.c_str()), SCAN_STATUS_GOOD);
    const Bytes whole(handle.src_img.img_data,
                      handle.src_img.img_data + size_t(handle.src_img.img_width) *
                                                    handle.src_img.img_height *
                                                    handle.src_img.img_channel);
    free(handle.src_img.img_data);
    EXPECT_TRUE(lines.pixels == whole);
}

INSTANTIATE_TEST_SUITE_P(Modes, BandDecodeFromDevice,
                         ::testing::Values(Mode{Link::Tcp, false}, Mode{Link::Tcp, true},
                                           Mode{Link::Usb, false}, Mode{Link::Usb, true}),
                         [](const ::testing::TestParamInfo<Mode> &p) {
                             return std::string(p.param.link == Link::Tcp ? "Tcp" : "Usb") +
                                    (p.param.threaded ? "OnAWorker" : "OnTheCallersThread");
                         });

} // namespace
