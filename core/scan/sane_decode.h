/* Decoding the page file into the handle's raw page image. */
#ifndef TAMRIK_SANE_DECODE_H
#define TAMRIK_SANE_DECODE_H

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
 * common/jpegdecompress.h); does nothing. */
void velkor_JpegLineCallback(unsigned char *outputData, size_t datasize, int lines, void *caller);

#ifdef __cplusplus
}
#endif

#endif
