/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* The streaming band decoder: a JPEG stream fetched in pieces (bands) by a
 * function of the caller's, decoded into lines that a second function of the
 * caller's consumes, on a worker thread of the decoder's own or on the
 * caller's thread. Nothing stores the stream whole. */
#ifndef TAMRIK_IMAGE_BAND_DECODE_H
#define TAMRIK_IMAGE_BAND_DECODE_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include <jpeglib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The room the decoder gives the band function: the most one band holds. */
#define JPEG_BAND_CAPACITY 32768

/* Receives one decoded line: `size` bytes (width x components) of line
 * number `line` (from 0, in order), and the caller's pointer. The bytes are
 * valid during the call only. */
typedef void (*velkor_JpegCallback)(unsigned char *data, size_t size, int line, void *caller);

/* Writes the next band of the stream into `buffer` (at most
 * JPEG_BAND_CAPACITY bytes) and its length into *size. Returns 0
 * (SCAN_STATUS_GOOD) with at least one byte delivered, 5 (SCAN_STATUS_EOF) at
 * the end of the stream, anything else on failure or cancellation. A band of
 * 0 bytes or of more than the capacity ends the stream as a failure; so does
 * a missing band function. After the end or a failure the function is not
 * called again. */
typedef int (*getBandDataFunc)(char *buffer, size_t *size);

/* The control record of one decode. The caller fills callback, getBandFunc
 * and caller, sets cancel to false and workID to 0, and leaves the rest to
 * the decoder. Without a callback the stream is decoded to its end and the
 * lines go nowhere. */
typedef struct DecodeInfo {
    velkor_JpegCallback callback;
    getBandDataFunc getBandFunc;
    void *caller;
    /* The worker while one runs; 0 when none was started. */
    pthread_t workID;
    /* Stops the decode before the next line. It crosses threads: write it
     * with __atomic_store_n (or an equivalent atomic store). */
    bool cancel;
    /* The band source of the running decode; null once it has ended, or when
     * the decode could not start. */
    struct jpeg_source_mgr *sourceMgr;
    /* From the header, filled before the first line (a callback may read
     * them); colorSpace is the output colour space the library chose. */
    int imageWidth;
    int imageHeight;
    int num_components;
    UINT8 density_unit;
    UINT16 X_density;
    UINT16 Y_density;
    J_COLOR_SPACE colorSpace;
} JpegDecompressInfo;

/* Starts a decode of the stream that info->getBandFunc delivers: on a worker
 * thread when needThread is true (it returns at once, and JPEGDecompressEnd
 * must join the worker before the record is reused or released), otherwise
 * on the calling thread (it returns when decoding has ended). A stream the
 * library cannot decode ends the decode with the library's message on
 * standard error; the lines delivered until then stay delivered. When the
 * band source cannot be allocated or the worker cannot be started, nothing is
 * decoded and sourceMgr stays null and workID 0. */
void JPEGDecompressStart(JpegDecompressInfo *info, bool needThread);

/* Waits for the worker of info, if one was started, and sets workID to 0;
 * the join's result, or 0 at once when no worker was started. */
int JPEGDecompressEnd(JpegDecompressInfo *info);

/* The decode of one record (handle is the JpegDecompressInfo); returns
 * null. JPEGDecompressStart runs it; it is not exported from the shared
 * library. */
void *decodethread(void *handle);

#ifdef __cplusplus
}

namespace tamrik
{

// How a decode of the SANE layer differs from JPEGDecompressStart's.
struct BandDecodeOptions {
    // Where the library's messages go instead of standard error; null for
    // nowhere.
    void (*message)(void *ctx, const char *text) = nullptr;
    void *ctx = nullptr;
    // The lines stop once the library found the input cut short (it would
    // make up the rest of the page).
    bool stop_at_truncation = false;
};

struct BandDecodeOutcome {
    unsigned lines = 0;     // lines handed to the callback
    bool complete = false;  // every line of the image was decoded from its data
    bool truncated = false; // the input ended before the image did
    bool no_memory = false;
};

// JPEGDecompressStart on the calling thread, with the options.
BandDecodeOutcome DecodeBands(JpegDecompressInfo *info, const BandDecodeOptions &options);

} // namespace tamrik
#endif

#endif
