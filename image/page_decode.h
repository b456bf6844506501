/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Decoding the page file into the handle's raw page image. */
#ifndef TAMRIK_IMAGE_PAGE_DECODE_H
#define TAMRIK_IMAGE_PAGE_DECODE_H

#include <stddef.h>

#include "velkor_handle.h"
#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes the JPEG file `filename` into handled->src_img (a new block the
 * handle owns from then on). SCAN_STATUS_GOOD, SCAN_STATUS_IO_ERROR when the
 * file cannot be opened or the JPEG library cannot decode it, or
 * SCAN_STATUS_NO_MEM when the page block cannot be allocated; on failure
 * src_img is left as it was. The file is only read. */
SCAN_Status velkor_sane_decompress(velkor_scanner_t *handled, const char *filename);

/* A line consumer of the streaming decoder (velkor_JpegCallback, in
 * image/band_decode.h); does nothing. */
void velkor_JpegLineCallback(unsigned char *outputData, size_t datasize, int lines, void *caller);

#ifdef __cplusplus
}

#include <stdint.h>
#include <stdio.h>

namespace tamrik
{
// Decodes the JPEG stream of an open file, read from where it stands, into
// *image (a new page block, released with free; the caller keeps the file).
// A frame larger than max_width x max_height, as its header announces it,
// answers SCAN_STATUS_IO_ERROR before any page memory is allocated. Other
// results as velkor_sane_decompress; on failure *image is left as it was.
SCAN_Status DecodePageFile(FILE *file, uint32_t max_width, uint32_t max_height,
                           VELKOR_IMAGE_RAW *image);
} // namespace tamrik
#endif

#endif
