/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The pixel count a JPEG stream's frame header declares, read quietly (no
// message, no exit): for fuzz targets that keep the JPEG library's own
// buffers within the fuzzer's memory limit.
#ifndef TAMRIK_TESTS_FUZZ_DECLARED_PIXELS_H
#define TAMRIK_TESTS_FUZZ_DECLARED_PIXELS_H

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <jpeglib.h>

namespace fuzz_jpeg
{

struct QuietError {
    jpeg_error_mgr std;
    jmp_buf escape;
};

[[noreturn]] inline void quiet_exit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<QuietError *>(cinfo->err)->escape, 1);
}

inline void no_message(j_common_ptr) {}

// Width times height of the frame, or 0 when the header cannot be read.
inline uint64_t declared_pixels(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    jpeg_decompress_struct cinfo;
    QuietError err;
    cinfo.err = jpeg_std_error(&err.std);
    err.std.error_exit = quiet_exit;
    err.std.output_message = no_message;
    jpeg_create_decompress(&cinfo);
    uint64_t pixels = 0;
    if (setjmp(err.escape) == 0) {
        jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
        if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK)
            pixels = uint64_t(cinfo.image_width) * cinfo.image_height;
    }
    jpeg_destroy_decompress(&cinfo);
    return pixels;
}

} // namespace fuzz_jpeg

#endif
