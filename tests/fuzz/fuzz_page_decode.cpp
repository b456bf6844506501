/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Page decoding on any bytes as the page file, written to a file in a
// private folder:
//
//   byte 0       bit 0 clear: tamrik::DecodePageFile, as the scan path
//                decodes a page, with the page asked of the device; set:
//                velkor_sane_decompress into a zeroed handle
//   bytes 1-4    the page asked of the device: width and height, 16 bits
//                each, little-endian (1 to 8192 pixels; see kMostPixels)
//   the rest     the file
//
// The page block a decode makes is released afterwards.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <jpeglib.h>

#include <string>

#include "image/page_decode.h"
#include "declared_pixels.h"

namespace
{

std::string gFolder;
std::string gPagePath;

void remove_folder()
{
    unlink(gPagePath.c_str());
    rmdir(gFolder.c_str());
}

// A frame header may declare up to 65535 x 65535 pixels, and a decode
// allocates a page block of the frame's size (up to 12 GiB for RGB), besides
// the library's own buffers: the block is the page. Such requests trip the
// fuzzer's memory limit without showing a fault, so no decode here may make
// a page above 16 Mpixel (a 48 MiB RGB block; an A4 page at 300 dpi has
// 8.7 Mpixel). DecodePageFile refuses a frame larger than the page asked
// for, so the page asked for is kept within that; velkor_sane_decompress
// takes any frame, so inputs above it are not decoded that way.
constexpr uint64_t kMostPixels = uint64_t(16) << 20;

void check_page(SCAN_Status status, const VELKOR_IMAGE_RAW &img, uint32_t max_width,
                uint32_t max_height)
{
    if (status == SCAN_STATUS_GOOD) {
        // A whole page of one or three samples per pixel, no larger than
        // asked; its last byte is inside the block.
        if (img.img_data == nullptr || img.img_width == 0 || img.img_height == 0 ||
            img.img_width > max_width || img.img_height > max_height ||
            (img.img_channel != 1 && img.img_channel != 3))
            abort();
        const size_t bytes = size_t(img.img_width) * img.img_height * img.img_channel;
        volatile unsigned char last = img.img_data[bytes - 1];
        (void)last;
    } else if (img.img_data != nullptr || img.img_width != 0 || img.img_height != 0 ||
               img.img_channel != 0) {
        abort(); // a failed decode leaves the image as it was
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    const char *tmp = getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tamrik-fuzz-decode.XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        perror("fuzz_page_decode: mkdtemp");
        abort();
    }
    gFolder = folder;
    gPagePath = folder + "/page.jpg";
    atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const bool whole_file_call = (data[0] & 1) != 0;
    const uint32_t max_width = 1 + (uint32_t(data[1] | data[2] << 8) % 8192);
    uint32_t max_height = 1 + (uint32_t(data[3] | data[4] << 8) % 8192);
    if (uint64_t(max_width) * max_height > kMostPixels)
        max_height = static_cast<uint32_t>(kMostPixels / max_width);
    const uint8_t *file_bytes = data + 5;
    const size_t file_size = size - 5;
    if (whole_file_call && fuzz_jpeg::declared_pixels(file_bytes, file_size) > kMostPixels)
        return -1;

    FILE *f = fopen(gPagePath.c_str(), "wb");
    if (f == nullptr || (file_size > 0 && fwrite(file_bytes, 1, file_size, f) != file_size) ||
        fclose(f) != 0) {
        perror("fuzz_page_decode: page file");
        abort();
    }

    if (whole_file_call) {
        velkor_scanner_t handle;
        memset(&handle, 0, sizeof handle);
        const SCAN_Status status = velkor_sane_decompress(&handle, gPagePath.c_str());
        check_page(status, handle.src_img, UINT32_MAX, UINT32_MAX);
        free(handle.src_img.img_data);
        return 0;
    }

    FILE *page = fopen(gPagePath.c_str(), "rb");
    if (page == nullptr) {
        perror("fuzz_page_decode: page file");
        abort();
    }
    VELKOR_IMAGE_RAW image;
    memset(&image, 0, sizeof image);
    const SCAN_Status status = tamrik::DecodePageFile(page, max_width, max_height, &image);
    fclose(page);
    check_page(status, image, max_width, max_height);
    free(image.img_data);
    return 0;
}
