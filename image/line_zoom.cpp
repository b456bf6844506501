/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/line_zoom.h"

#include <limits.h>
#include <string.h>

#include <vector>

#include "common/never_destroyed.h"

namespace
{

// The page in progress: the output line count reached after the previous
// input line, and the last input line that gave no output line (stored
// counts only since row 0 of the page). The store is kept from page to page,
// and never destroyed: a worker still zooming while the host exits finds it.
int oldYValue = 0;
NeverDestroyed<std::vector<unsigned char>> lineBuffer;
bool stored = false;

// Positions are converted the same way everywhere: (int)(v + 0.00001).
int position(double v)
{
    return (int)(v + 0.00001);
}

// One output sample from the pixel x of a line, channel ch: 1-2-1 over
// x - 1, x, x + 1, or the mean of x - 1 and x at the right end.
int smoothed(const unsigned char *line, size_t x, int ch, int channels, bool has_right)
{
    const double left = line[(x - 1) * channels + ch];
    const double middle = line[x * channels + ch];
    if (has_right)
        return (int)(0.25 * left + 0.5 * middle + 0.25 * line[(x + 1) * channels + ch]);
    return (int)(0.5 * middle + 0.5 * left);
}

// A reduction's output line for input line `row` (yValue its output count).
void reduce(int row, const unsigned char *in, size_t length, int channels, double ratio, int yValue)
{
    const size_t size = (size_t)position(double(length) * ratio);
    const bool has_top_line = yValue > 0 && row * ratio + 0.00001 != yValue;
    const bool blend = has_top_line && stored;
    if (blend && lineBuffer->size() != length)
        return; // the stored line belongs to another line length
    std::vector<unsigned char> out(size, 0);

    const size_t pixels = length / size_t(channels);
    const bool computed = channels == 1 || channels == 3;
    int old_x = 0;
    size_t at = 0;
    for (size_t x = 0; x < pixels; ++x) {
        const int x_value = position(double(x + 1) * ratio);
        if (x_value == old_x)
            continue;
        if (at + size_t(channels) > size)
            break;
        const bool has_right = x + 1 < pixels && double(x + 2) * ratio + 0.00001 != x_value;
        const bool has_left = x > 0 && double(x) * ratio + 0.00001 != x_value;
        if (has_left && computed) {
            for (int ch = 0; ch < channels; ++ch) {
                int v = smoothed(in, x, ch, channels, has_right);
                if (blend)
                    v = (int)(0.5 * v +
                              0.5 * smoothed(lineBuffer->data(), x, ch, channels, has_right));
                out[at + size_t(ch)] = (unsigned char)v;
            }
        }
        at += size_t(channels);
        old_x = x_value;
    }
    zoomLineCompleted(yValue - 1, out.data(), out.size(), channels);
}

// An enlargement's output lines [first, end) for one input line: each input
// pixel x repeated over the output pixels it covers, [x r, (x + 1) r) as
// positions.
void enlarge(const unsigned char *in, size_t length, int channels, double ratio, int first, int end)
{
    const size_t pixels = length / size_t(channels);
    const size_t wide_pixels = (size_t)position(double(pixels) * ratio);
    std::vector<unsigned char> wide(wide_pixels * size_t(channels));
    for (size_t x = 0; x < pixels; ++x) {
        const size_t from = (size_t)position(double(x) * ratio);
        size_t to = (size_t)position(double(x + 1) * ratio);
        to = to < wide_pixels ? to : wide_pixels;
        for (size_t j = from; j < to; ++j)
            memcpy(&wide[j * size_t(channels)], in + x * size_t(channels), size_t(channels));
    }
    std::vector<unsigned char> out;
    for (int r = first; r < end; ++r) {
        out = wide; // the hook may change what it is given
        zoomLineCompleted(r, out.data(), out.size(), channels);
    }
}

} // namespace

extern "C" {

// Weak, so that a host's definition replaces it in a static link too; in the
// shared library the call goes through the dynamic symbol, so that a host
// program's definition receives the lines.
__attribute__((weak)) void zoomLineCompleted(int /*row*/, unsigned char * /*outLineData*/,
                                             size_t /*outLength*/, int /*channels*/)
{
}

void zoom(bool isZoomIn, int row, const unsigned char *inLineData, size_t inLength,
          int srcResolution, int inChannels, int dstResolution)
{
    if (!isZoomIn || inChannels < 1 || srcResolution < 1 || dstResolution < 1)
        return;
    if (srcResolution == dstResolution) {
        zoomLineCompleted(row, const_cast<unsigned char *>(inLineData), inLength, inChannels);
        return;
    }
    const double ratio = double(dstResolution) / double(srcResolution);
    // Every position below fits an int.
    if ((double(row) + 1) * ratio >= INT_MAX || double(inLength) * ratio >= INT_MAX)
        return;
    try {
        if (row == 0) {
            oldYValue = 0;
            stored = false;
        }
        const int previous = oldYValue;
        const int yValue = position((double(row) + 1) * ratio);
        if (yValue == previous) {
            lineBuffer->assign(inLineData, inLineData + inLength);
            stored = true;
            return;
        }
        if (ratio < 1)
            reduce(row, inLineData, inLength, inChannels, ratio, yValue);
        else
            enlarge(inLineData, inLength, inChannels, ratio, previous, yValue);
        oldYValue = yValue;
    } catch (...) {
        // Out of memory: the line produces nothing.
    }
}

} // extern "C"
