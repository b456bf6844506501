/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The page the simulator scans: a test chart made to show orientation, size
// and scaling of what finally reaches a front end.
//
// Layout, in fractions of the page width W and height H:
//   - a black square in the top-left corner, side min(W, H) / 8;
//   - rows H/8 .. 2H/8: a gray ramp from black (left) to white (right);
//   - rows 2H/8 .. 3H/8: three bars, red, green and blue from left to right
//     (their luminance in gray pages);
//   - columns 7W/8 .. W below 3H/8: a ramp from black (top) to white (bottom);
//   - below 3H/8 and left of 7W/8: a grid of black lines every W/8 and H/8,
//     and in rows 5H/8 .. 7H/8 rows of short black dashes like printed text;
//   - everything else white.
// A page may carry a mark, a number drawn in black seven-segment digits in
// the white of the top rows, right of the square, so that pages of one
// batch can be told apart.
//
// A feeder may also be given blank sheets: paper a little off white, with a
// little dust and the shadow of the sheet's leading edge, as a scanner sees
// the back of a page printed on one side.
#ifndef TAMRIK_SIM_TEST_CHART_H
#define TAMRIK_SIM_TEST_CHART_H

#include <stdint.h>

#include <vector>

namespace tamrik_sim
{

// The chart's pixel at (x, y) of a W x H page; `out` gets 1 or 3 samples.
void ChartPixel(int x, int y, int width, int height, int channels, uint8_t *out);
// One row of the chart, width * channels samples.
void ChartRow(int y, int width, int height, int channels, uint8_t *row);
// Draws the mark `number` (0: none) over row y of the chart.
void MarkRow(int y, int width, int height, int channels, int number, uint8_t *row);
// The chart as a baseline JPEG (1 channel gray or 3 channel RGB), with the
// resolution written into its header and the mark `mark` (0: none). Empty
// when the size is out of range.
std::vector<uint8_t> EncodeChartJpeg(int width, int height, int channels, int xdpi, int ydpi,
                                     int quality, int mark = 0);

// One row of a blank sheet of W x H device pixels at the resolution given.
void BlankSheetRow(int y, int width, int height, int channels, int xdpi, int ydpi, uint8_t *row);
// A blank sheet as a baseline JPEG, as EncodeChartJpeg makes the chart.
std::vector<uint8_t> EncodeBlankSheetJpeg(int width, int height, int channels, int xdpi, int ydpi,
                                          int quality);

} // namespace tamrik_sim

#endif
