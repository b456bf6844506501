/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The streaming band decoder on any bands:
//
//   byte 0       bit 0: decode on a worker thread (else on this thread);
//                bit 1: set cancel from inside the line callback once the
//                line numbered byte 1 has arrived
//   byte 1       that line number
//   then bands   each a head of three bytes, then its payload:
//                  code     what the band function returns: 0 good, 1 the end
//                           of the stream (5), 2 a failure (9), any other
//                           value as it is
//                  length   the length it reports, 16 bits little-endian: 0
//                           and lengths above the band capacity are allowed
//                  payload  min(length, capacity, what is left) bytes
//                When the input runs out the function reports the end.
//
// Checks: a band function is never called again after it reported an end or
// a failure, or a band the decoder could not take; lines come in order from
// 0, each of the header's width times its output components; a cancelled
// decode delivers no further line; the worker is always joinable.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "image/band_decode.h"
#include "declared_pixels.h"

namespace
{

// What one input offers. The band function has no pointer of the caller's,
// so the decode's state lives here; it is touched by one thread at a time
// (the worker while it runs, this thread before its start and after its join).
struct Run {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t offset = 0;
    bool ended = false; // an end, a failure or a band out of bounds was given
    bool cancel_on_line = false;
    int cancel_line = 0;
    int next_line = 0;
    bool cancelled = false;
    JpegDecompressInfo *info = nullptr;
};
Run gRun;

// Lines of a large frame are stopped here: the library itself is not what
// is fuzzed, and a 65535-line image would only cost time.
constexpr size_t kMostBytes = size_t(8) << 20;

int fetch_band(char *buffer, size_t *size)
{
    Run &r = gRun;
    if (r.ended)
        abort(); // called again after its stream was over
    if (r.offset + 3 > r.size) {
        r.ended = true;
        *size = 0;
        return 5;
    }
    const uint8_t code = r.data[r.offset];
    const size_t length = size_t(r.data[r.offset + 1]) | size_t(r.data[r.offset + 2]) << 8;
    r.offset += 3;
    const size_t copied = std::min({length, size_t(JPEG_BAND_CAPACITY), r.size - r.offset});
    memcpy(buffer, r.data + r.offset, copied);
    r.offset += copied;
    *size = length;
    const int result = code == 0 ? 0 : code == 1 ? 5 : code == 2 ? 9 : code;
    if (result != 0 || length == 0 || length > JPEG_BAND_CAPACITY)
        r.ended = true;
    return result;
}

void take_line(unsigned char *data, size_t size, int line, void *caller)
{
    Run &r = *static_cast<Run *>(caller);
    if (r.cancelled || line != r.next_line || data == nullptr)
        abort();
    const JpegDecompressInfo &info = *r.info;
    if (info.imageWidth <= 0 || size % size_t(info.imageWidth) != 0)
        abort();
    const size_t components = size / size_t(info.imageWidth);
    if (components < 1 || components > 4)
        abort();
    // Every byte of the line is there to be read.
    volatile unsigned char last = data[size - 1];
    (void)last;
    ++r.next_line;
    if ((r.cancel_on_line && line >= r.cancel_line) || size_t(r.next_line) * size > kMostBytes) {
        r.cancelled = true;
        __atomic_store_n(&r.info->cancel, true, __ATOMIC_SEQ_CST);
    }
}

// The stream as the decoder will see it: the payloads of the bands up to the
// first one that ends it.
std::vector<uint8_t> stream_of(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> stream;
    size_t offset = 0;
    while (offset + 3 <= size) {
        const uint8_t code = data[offset];
        const size_t length = size_t(data[offset + 1]) | size_t(data[offset + 2]) << 8;
        offset += 3;
        const size_t copied = std::min({length, size_t(JPEG_BAND_CAPACITY), size - offset});
        if (code != 0 || length == 0 || length > JPEG_BAND_CAPACITY)
            break;
        stream.insert(stream.end(), data + offset, data + offset + copied);
        offset += copied;
    }
    return stream;
}

// A frame header may declare up to 65535 x 65535 pixels, and for a
// progressive or multi-scan stream the library holds the whole frame's
// coefficients (gigabytes). That is the library's own memory, not the band
// source's, and such inputs only trip the fuzzer's memory limit: frames
// above 16 Mpixel are not decoded here.
constexpr uint64_t kMostPixels = uint64_t(16) << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const std::vector<uint8_t> stream = stream_of(data + 2, size - 2);
    if (fuzz_jpeg::declared_pixels(stream.data(), stream.size()) > kMostPixels)
        return -1;
    gRun = Run();
    gRun.data = data + 2;
    gRun.size = size - 2;
    gRun.cancel_on_line = (data[0] & 2) != 0;
    gRun.cancel_line = data[1];

    JpegDecompressInfo info;
    memset(&info, 0, sizeof info);
    info.callback = take_line;
    info.getBandFunc = fetch_band;
    info.caller = &gRun;
    gRun.info = &info;

    const bool threaded = (data[0] & 1) != 0;
    JPEGDecompressStart(&info, threaded);
    if (JPEGDecompressEnd(&info) != 0 || info.workID != 0)
        abort();
    // The decode has ended, whatever the bands were: its source is gone.
    if (info.sourceMgr != nullptr)
        abort();
    return 0;
}
