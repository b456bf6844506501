/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/page_decode.h"

#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

#include <type_traits>

#include "common/debugtool.h"
#include "image/band_decode.h"
#include "image/page_block.h"

// The JPEG library's version as its own numbering writes it: major number and
// a letter for the minor release (6b, 9e).
#if defined(JPEG_LIB_VERSION_MAJOR) && defined(JPEG_LIB_VERSION_MINOR)
#define TAMRIK_JPEG_MAJOR JPEG_LIB_VERSION_MAJOR
#define TAMRIK_JPEG_MINOR JPEG_LIB_VERSION_MINOR
#else
#define TAMRIK_JPEG_MAJOR (JPEG_LIB_VERSION / 10)
#define TAMRIK_JPEG_MINOR (JPEG_LIB_VERSION % 10)
#endif

namespace
{

// The library's standard error manager with its fatal exit replaced: the
// message is printed as the library would print it, then control returns to
// the decode through longjmp instead of ending the process.
struct ErrorManager {
    jpeg_error_mgr std; // first, so that the library's pointer is ours too
    jmp_buf escape;
};

[[noreturn]] void error_exit(j_common_ptr cinfo)
{
    ErrorManager *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    (*cinfo->err->output_message)(cinfo);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    DBG_INFO("libjpeg error: %s\n", text);
    longjmp(err->escape, 1);
}

// Everything the decode owns, in plain storage: longjmp may leave the decode
// at any library call, so nothing here has a destructor to skip. The owner
// releases what is left in release().
struct Decode {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    FILE *file;
    bool owns_file;
    // The largest frame the caller takes; a header that claims more ends the
    // decode before the page block is allocated.
    uint32_t max_width;
    uint32_t max_height;
    unsigned char *volatile block;
    volatile bool created;
};

void release(Decode &d)
{
    if (d.created)
        jpeg_destroy_decompress(&d.cinfo);
    if (d.file != nullptr && d.owns_file)
        fclose(d.file);
    free(d.block);
}

// The decode proper. Returns with d.block handed to the caller on success;
// everything else stays in d for release().
SCAN_Status run_decode(Decode &d, VELKOR_IMAGE_RAW &image)
{
    j_decompress_ptr cinfo = &d.cinfo;
    cinfo->err = jpeg_std_error(&d.err.std);
    d.err.std.error_exit = error_exit;
    if (setjmp(d.err.escape) != 0)
        return SCAN_STATUS_IO_ERROR;

    jpeg_create_decompress(cinfo);
    d.created = true;
    jpeg_stdio_src(cinfo, d.file);
    jpeg_read_header(cinfo, TRUE);

    DBG_INFO("libjpeg version: %d%c\n", TAMRIK_JPEG_MAJOR, 'a' + TAMRIK_JPEG_MINOR - 1);
    DBG_INFO("cinfo.image_width=%d\n", (int)cinfo->image_width);
    DBG_INFO("cinfo.image_height=%d\n", (int)cinfo->image_height);
    if (cinfo->image_width > d.max_width || cinfo->image_height > d.max_height) {
        DBG_INFO("page frame %ux%u is larger than the %ux%u asked for\n",
                 (unsigned)cinfo->image_width, (unsigned)cinfo->image_height, d.max_width,
                 d.max_height);
        return SCAN_STATUS_IO_ERROR;
    }

    jpeg_calc_output_dimensions(cinfo);
    DBG_INFO("cinfo.output_width=%d\n", (int)cinfo->output_width);
    DBG_INFO("cinfo.output_height=%d\n", (int)cinfo->output_height);
    DBG_INFO("cinfo.output_components=%d\n", cinfo->output_components);

    // Pages are gray or RGB; a four-component (CMYK) file has no place in
    // the page image, and the scaler and the delivery would misread it.
    if (cinfo->output_components != 1 && cinfo->output_components != 3) {
        DBG_INFO("unsupported output components: %d\n", cinfo->output_components);
        return SCAN_STATUS_IO_ERROR;
    }

    const size_t stride = size_t(cinfo->output_width) * size_t(cinfo->output_components);
    d.block =
        static_cast<unsigned char *>(imageproc::AllocatePageBlock(stride * cinfo->output_height));
    if (d.block == nullptr)
        return SCAN_STATUS_NO_MEM;

    jpeg_start_decompress(cinfo);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = d.block + stride * cinfo->output_scanline;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);

    image.img_data = d.block;
    image.img_width = cinfo->output_width;
    image.img_height = cinfo->output_height;
    image.img_channel = (uint32_t)cinfo->output_components;
    d.block = nullptr;
    return SCAN_STATUS_GOOD;
}

} // namespace

extern "C" {

SCAN_Status velkor_sane_decompress(velkor_scanner_t *handled, const char *filename)
{
    Decode d = {};
    d.file = fopen(filename, "rb");
    if (d.file == nullptr)
        return SCAN_STATUS_IO_ERROR;
    d.owns_file = true;
    d.max_width = UINT32_MAX;
    d.max_height = UINT32_MAX;
    VELKOR_IMAGE_RAW image = handled->src_img;
    const SCAN_Status status = run_decode(d, image);
    release(d);
    if (status == SCAN_STATUS_GOOD)
        handled->src_img = image;
    return status;
}

static_assert(std::is_same<decltype(&velkor_JpegLineCallback), velkor_JpegCallback>::value,
              "the page decoder's line callback is a line consumer of the streaming decoder");

void velkor_JpegLineCallback(unsigned char * /*outputData*/, size_t /*datasize*/, int /*lines*/,
                             void * /*caller*/)
{
}

} // extern "C"

namespace tamrik
{

SCAN_Status DecodePageFile(FILE *file, uint32_t max_width, uint32_t max_height,
                           VELKOR_IMAGE_RAW *image)
{
    Decode d = {};
    d.file = file;
    d.owns_file = false;
    d.max_width = max_width;
    d.max_height = max_height;
    VELKOR_IMAGE_RAW decoded = *image;
    const SCAN_Status status = run_decode(d, decoded);
    release(d);
    if (status == SCAN_STATUS_GOOD)
        *image = decoded;
    return status;
}

} // namespace tamrik
