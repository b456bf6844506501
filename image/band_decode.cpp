/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/band_decode.h"

#include <jerror.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "common/debugtool.h"
#include "velkor_types.h"

namespace
{

// The band source: the library's source manager first, so that the
// library's pointer to it is a pointer to the whole record.
struct ve_jpeg_source_mgr {
    jpeg_source_mgr jpegSourceMgr;
    getBandDataFunc getBandFunc;
    unsigned char CACHE[JPEG_BAND_CAPACITY];
    // The stream has ended (end of stream, a failure or an unusable band):
    // the band function is not called again, and every further request for
    // input gets the end-of-image marker.
    bool ended;
};

// The library's standard error manager with its fatal exit replaced, and the
// context that exit returns to; for a decode of the SANE layer also where
// the library's messages go and whether it found the input cut short.
struct my_error_mgr {
    jpeg_error_mgr pub;
    jmp_buf setjmp_buffer;
    const tamrik::BandDecodeOptions *options;
    bool truncated;
};

// An end-of-image marker, presented as the input after the stream has ended.
// The library reads it after fill_input_buffer has returned.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

ve_jpeg_source_mgr *band_source(j_decompress_ptr cinfo)
{
    return reinterpret_cast<ve_jpeg_source_mgr *>(cinfo->src);
}

// Ends the input: the marker is the next input from now on. True (more
// input is there: the marker) for the end of the stream; false for a
// failure, which the library takes as "no input yet" and asks again, to
// find the marker.
boolean end_stream(ve_jpeg_source_mgr *src, bool at_end)
{
    src->ended = true;
    src->jpegSourceMgr.next_input_byte = kEndOfImage;
    src->jpegSourceMgr.bytes_in_buffer = sizeof kEndOfImage;
    return at_end ? TRUE : FALSE;
}

void init_source(j_decompress_ptr cinfo)
{
    DBG_INFO("Enter in %s\n", "init_source");
    cinfo->src->next_input_byte = nullptr;
    cinfo->src->bytes_in_buffer = 0;
}

boolean fill_input_buffer(j_decompress_ptr cinfo)
{
    DBG_INFO("Enter in %s\n", "fill_input_buffer");
    if (cinfo == nullptr || cinfo->src == nullptr)
        return FALSE;
    ve_jpeg_source_mgr *src = band_source(cinfo);
    if (src->ended)
        return end_stream(src, true);
    if (src->getBandFunc == nullptr) {
        DBG_INFO("no band function\n");
        return end_stream(src, false);
    }

    size_t size = 0;
    const int result = src->getBandFunc(reinterpret_cast<char *>(src->CACHE), &size);
    DBG_INFO("result = %d, get %ld bytes\n", result, (long)size);
    if (result == SCAN_STATUS_GOOD) {
        if (size == 0 || size > sizeof src->CACHE) {
            DBG_INFO("band of %lu bytes does not fit the cache of %lu: the stream ends\n",
                     (unsigned long)size, (unsigned long)sizeof src->CACHE);
            return end_stream(src, false);
        }
        src->jpegSourceMgr.next_input_byte = src->CACHE;
        src->jpegSourceMgr.bytes_in_buffer = size;
        return TRUE;
    }
    return end_stream(src, result == SCAN_STATUS_EOF);
}

// Skips exactly num_bytes of input (the rest of a marker segment the library
// does not read), in the band at hand and in the bands after it. When the
// stream ends first, the end-of-image marker stays as the next input.
void skip_input_data(j_decompress_ptr cinfo, long num_bytes)
{
    DBG_INFO("Enter in %s\n", "skip_input_data");
    if (num_bytes <= 0)
        return;
    jpeg_source_mgr *pub = cinfo->src;
    size_t left = (size_t)num_bytes;
    while (left > pub->bytes_in_buffer) {
        left -= pub->bytes_in_buffer;
        pub->bytes_in_buffer = 0;
        fill_input_buffer(cinfo);
        if (band_source(cinfo)->ended)
            return;
    }
    pub->next_input_byte += left;
    pub->bytes_in_buffer -= left;
}

void term_source(j_decompress_ptr cinfo)
{
    DBG_INFO("Enter in %s\n", "term_source");
    cinfo->src->next_input_byte = nullptr;
    cinfo->src->bytes_in_buffer = 0;
}

my_error_mgr *error_mgr(j_common_ptr cinfo)
{
    return reinterpret_cast<my_error_mgr *>(cinfo->err);
}

// A message of the library goes to the caller's sink instead of standard
// error.
void sink_message(j_common_ptr cinfo)
{
    const tamrik::BandDecodeOptions *options = error_mgr(cinfo)->options;
    if (options->message == nullptr)
        return;
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    options->message(options->ctx, text);
}

// The warnings that say the entropy-coded data ran out before the image
// did: from here on the library makes the rest up.
bool says_input_ran_out(int code)
{
    return code == JWRN_HIT_MARKER || code == JWRN_JPEG_EOF;
}

void note_message(j_common_ptr cinfo, int msg_level)
{
    my_error_mgr *err = error_mgr(cinfo);
    if (msg_level < 0 && says_input_ran_out(cinfo->err->msg_code))
        err->truncated = true;
    // The library's own rule: the first warning (every one when tracing),
    // and traces up to their level.
    jpeg_error_mgr *pub = cinfo->err;
    if (msg_level < 0) {
        if (pub->num_warnings == 0 || pub->trace_level >= 3)
            (*pub->output_message)(cinfo);
        pub->num_warnings++;
    } else if (pub->trace_level >= msg_level) {
        (*pub->output_message)(cinfo);
    }
}

[[noreturn]] void my_error_exit(j_common_ptr cinfo)
{
    DBG_INFO("Enter in %s\n", "my_error_exit");
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<my_error_mgr *>(cinfo->err)->setjmp_buffer, 1);
}

// What one decode holds, in plain storage: a fatal library error leaves the
// decode by longjmp from inside any library call, so nothing here has a
// destructor to skip; release() frees what is there.
struct Decode {
    jpeg_decompress_struct cinfo;
    my_error_mgr err;
    JpegDecompressInfo *info;
    ve_jpeg_source_mgr *source;
    unsigned char *volatile line;
    volatile bool created;
    volatile unsigned lines;
};

void release(Decode &d)
{
    if (d.created)
        jpeg_destroy_decompress(&d.cinfo);
    free(d.line);
    free(d.source);
    d.info->sourceMgr = nullptr;
}

// The source suspends at most once (when a band fails), so a library call
// that reports no progress a second time in a row never will.
constexpr int kStallLimit = 2;

bool canceled(const JpegDecompressInfo *info)
{
    return __atomic_load_n(&info->cancel, __ATOMIC_ACQUIRE);
}

void run_decode(Decode &d)
{
    j_decompress_ptr cinfo = &d.cinfo;
    JpegDecompressInfo *info = d.info;
    cinfo->err = jpeg_std_error(&d.err.pub);
    d.err.pub.error_exit = my_error_exit;
    if (d.err.options != nullptr) {
        d.err.pub.output_message = sink_message;
        d.err.pub.emit_message = note_message;
    }
    if (setjmp(d.err.setjmp_buffer) != 0) {
        DBG_INFO("jpeg decode ended by an error\n");
        return;
    }

    jpeg_create_decompress(cinfo);
    d.created = true;
    jpeg_source_mgr *src = &d.source->jpegSourceMgr;
    src->init_source = init_source;
    src->fill_input_buffer = fill_input_buffer;
    src->skip_input_data = skip_input_data;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = term_source;
    cinfo->src = src;

    DBG_INFO("jpeg read header\n");
    int stalls = 0;
    while (jpeg_read_header(cinfo, TRUE) == JPEG_SUSPENDED)
        if (++stalls == kStallLimit)
            return;
    info->imageWidth = (int)cinfo->image_width;
    info->imageHeight = (int)cinfo->image_height;
    info->num_components = cinfo->num_components;
    info->density_unit = cinfo->density_unit;
    info->X_density = cinfo->X_density;
    info->Y_density = cinfo->Y_density;
    info->colorSpace = cinfo->out_color_space;

    DBG_INFO("jpeg start decompress\n");
    stalls = 0;
    while (!jpeg_start_decompress(cinfo))
        if (++stalls == kStallLimit)
            return;

    // The library writes each line straight into the line buffer that the
    // callback gets: it never reads back what it wrote there, so a callback
    // may change the bytes, and no second copy of the line is needed.
    const size_t stride = size_t(cinfo->output_width) * size_t(cinfo->output_components);
    d.line = static_cast<unsigned char *>(malloc(stride));
    if (d.line == nullptr) {
        DBG_INFO("no memory for a line of %lu bytes\n", (unsigned long)stride);
        return;
    }
    DBG_INFO("jpeg read lines...\n");
    stalls = 0;
    while (cinfo->output_scanline < cinfo->output_height && !canceled(info)) {
        JSAMPROW row = d.line;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
            if (++stalls == kStallLimit)
                return;
            continue;
        }
        stalls = 0;
        // A line made after the input ran out is not the page's: with the
        // caller's options the lines stop there.
        if (d.err.truncated && d.err.options->stop_at_truncation)
            return;
        if (info->callback != nullptr)
            info->callback(d.line, stride, (int)cinfo->output_scanline - 1, info->caller);
        d.lines = d.lines + 1;
    }
    if (cinfo->output_scanline < cinfo->output_height)
        return; // canceled: destroying the object ends the decompression
    stalls = 0;
    while (!jpeg_finish_decompress(cinfo))
        if (++stalls == kStallLimit)
            return;
}

} // namespace

namespace tamrik
{

BandDecodeOutcome DecodeBands(JpegDecompressInfo *info, const BandDecodeOptions &options)
{
    BandDecodeOutcome outcome;
    if (info == nullptr)
        return outcome;
    info->sourceMgr = nullptr;
    ve_jpeg_source_mgr *src = static_cast<ve_jpeg_source_mgr *>(calloc(1, sizeof *src));
    if (src == nullptr) {
        DBG_INFO("no memory for the band source\n");
        outcome.no_memory = true;
        return outcome;
    }
    src->getBandFunc = info->getBandFunc;
    info->sourceMgr = &src->jpegSourceMgr;
    Decode d = {};
    d.info = info;
    d.source = src;
    d.err.options = &options;
    run_decode(d);
    outcome.lines = d.lines;
    outcome.truncated = d.err.truncated;
    outcome.complete = d.created && d.cinfo.output_height > 0 &&
                       d.cinfo.output_scanline == d.cinfo.output_height && !d.err.truncated;
    release(d);
    return outcome;
}

} // namespace tamrik

extern "C" {

void *decodethread(void *handle)
{
    JpegDecompressInfo *info = static_cast<JpegDecompressInfo *>(handle);
    if (info == nullptr || info->sourceMgr == nullptr)
        return nullptr;
    Decode d = {};
    d.info = info;
    d.source = reinterpret_cast<ve_jpeg_source_mgr *>(info->sourceMgr);
    run_decode(d);
    release(d);
    return nullptr;
}

void JPEGDecompressStart(JpegDecompressInfo *info, bool needThread)
{
    DBG_INFO("JPEGDecompressStart\n");
    if (info == nullptr)
        return;
    info->sourceMgr = nullptr;
    ve_jpeg_source_mgr *src = static_cast<ve_jpeg_source_mgr *>(calloc(1, sizeof *src));
    if (src == nullptr) {
        DBG_INFO("no memory for the band source\n");
        return;
    }
    src->getBandFunc = info->getBandFunc;
    info->sourceMgr = &src->jpegSourceMgr;
    if (!needThread) {
        decodethread(info);
        return;
    }
    pthread_t worker;
    const int err = pthread_create(&worker, nullptr, decodethread, info);
    if (err != 0) {
        DBG_INFO("cannot start the decode thread: error %d\n", err);
        info->sourceMgr = nullptr;
        free(src);
        return;
    }
    info->workID = worker;
}

int JPEGDecompressEnd(JpegDecompressInfo *info)
{
    if (info == nullptr || info->workID == 0)
        return 0;
    const int result = pthread_join(info->workID, nullptr);
    info->workID = 0;
    return result;
}

} // extern "C"
