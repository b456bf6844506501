/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Line zoom: a page's lines changed from one resolution to another one line
 * at a time, each output line handed to a hook that a host program can
 * replace. */
#ifndef TAMRIK_IMAGE_LINE_ZOOM_H
#define TAMRIK_IMAGE_LINE_ZOOM_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes input line `row` (0 for the first line of a page, then 1, 2, ... in
 * order) of a page scanned at srcResolution that is to come out at
 * dstResolution: inLength bytes of 8-bit samples, inChannels interleaved.
 * Output lines go to zoomLineCompleted, numbered from 0 in order:
 * - isZoomIn false: nothing.
 * - equal resolutions: the input line itself, with its own row number.
 * - reduction: an input line that completes an output line gives it,
 *   smoothed 1-2-1 across and blended with the last input line that gave
 *   none; (int)(inLength x ratio) bytes, 1 and 3 channels computed (other
 *   counts give lines of zeros).
 * - enlargement: every input line gives the output lines it covers, each
 *   input pixel repeated over the output pixels it covers: whole lines of
 *   (int)(pixels x ratio) pixels (a trailing partial pixel of the input is
 *   left out), any channel count.
 * A channel count or a resolution below 1 produces nothing, and so does a
 * reduced line whose blend partner was stored at another length. One page
 * at a time: the state is process-wide. */
void zoom(bool isZoomIn, int row, const unsigned char *inLineData, size_t inLength,
          int srcResolution, int inChannels, int dstResolution);

/* The output hook: output line `row`, outLength bytes with `channels`
 * channels, valid during the call only. The library's own definition does
 * nothing; a host program that defines a function of this name receives the
 * lines instead. */
void zoomLineCompleted(int row, unsigned char *outLineData, size_t outLength, int channels);

#ifdef __cplusplus
}
#endif

#endif
