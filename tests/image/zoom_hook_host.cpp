/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// A host program of the shared library with its own zoomLineCompleted: the
// library's zoom must hand the lines to it, not to the library's own hook.
// Prints what arrived; exits 0 when every line did.
#include <stdio.h>

#include "image/line_zoom.h"

namespace
{
int gLines = 0;
int gBytes = 0;
} // namespace

extern "C" void zoomLineCompleted(int row, unsigned char *outLineData, size_t outLength,
                                  int channels)
{
    printf("line %d: %zu bytes, %d channel(s), first %d\n", row, outLength, channels,
           outLength > 0 ? outLineData[0] : -1);
    ++gLines;
    gBytes += (int)outLength;
}

int main()
{
    unsigned char line[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    zoom(true, 0, line, sizeof line, 300, 1, 300); // as it is: 8 bytes
    zoom(true, 0, line, sizeof line, 600, 1, 300); // stored
    zoom(true, 1, line, sizeof line, 600, 1, 300); // 4 bytes
    zoom(true, 0, line, sizeof line, 300, 1, 600); // two lines of 16 bytes
    return gLines == 4 && gBytes == 8 + 4 + 32 ? 0 : 1;
}
