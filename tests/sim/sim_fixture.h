/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A simulated scanner on a loopback port, and the device record that reaches
// it through the backend's network channel.
#ifndef TAMRIK_TESTS_SIM_FIXTURE_H
#define TAMRIK_TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim/sim_bytes.h"
#include "tools/sim/device_model.h"
#include "tools/sim/tcp_server.h"
#include "velkor_types.h"

// Runs a device model behind a TCP server on loopback and fills in the record with which the
// backend reaches it. Tests pass the record to scanner_open() and look at the model to see what
// arrived. DecodeJpeg() turns the page data they collect into plain pixels for checking.
struct SimulatedScanner {
    explicit SimulatedScanner(tamrik_sim::DeviceConfig config = {})
        : model(std::move(config)), server(model)
    {
        std::string error;
        started = server.start("127.0.0.1", 0, &error);
        EXPECT_TRUE(started) << error;
        memset(&record, 0, sizeof record);
        strcpy(record.brandName, "Tamrik");
        strcpy(record.modelName, "TM-4010f");
        strcpy(record.ipaddress, "127.0.0.1");
        record.port = server.port();
        record.type_io = IOTYPE_NET;
        record.isSupportADF = true;
    }

    // The server is built on the model, so the model is declared first: it is constructed before
    // the server and destroyed after it.
    tamrik_sim::DeviceModel model;
    tamrik_sim::TcpServer server;
    VELKOR_Scanner record;
    bool started = false;
};

// A decoded JPEG page.
struct DecodedPage {
    int width = 0, height = 0, channels = 0;
    int xdpi = 0, ydpi = 0;
    std::vector<uint8_t> pixels;
    const uint8_t *at(int x, int y) const
    {
        // Rows are packed without padding. In a colour page 200 pixels wide, at(2, 1) is byte (1 *
        // 200 + 2) * 3 = 606.
        return pixels.data() + (static_cast<size_t>(y) * width + x) * channels;
    }
};

inline bool DecodeJpeg(const Bytes &data, DecodedPage *page)
{
    // Empty input has to be caught here: libjpeg treats an empty buffer as a fatal error, and its
    // standard error handler ends the process.
    if (data.empty())
        return false;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_start_decompress(&cinfo);
    page->width = static_cast<int>(cinfo.output_width);
    page->height = static_cast<int>(cinfo.output_height);
    page->channels = cinfo.output_components;
    page->xdpi = cinfo.X_density;
    page->ydpi = cinfo.Y_density;
    page->pixels.resize(static_cast<size_t>(page->width) * page->height * page->channels);
    while (cinfo.output_scanline < cinfo.output_height) {
        // The row points straight into the page's buffer, at the offset of the scanline libjpeg
        // delivers next; reading it advances output_scanline, which ends the loop.
        JSAMPROW row = page->pixels.data() +
                       static_cast<size_t>(cinfo.output_scanline) * page->width * page->channels;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

#endif
