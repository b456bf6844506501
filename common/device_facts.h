/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* What the backend knows of a model's scanner besides the catalogue's two
 * flags: the flatbed, the area a front end may ask for, the resolutions
 * offered and which device resolution serves each. One row per kind of
 * scanner; a model whose scanner differs from the first row's is named in
 * the list of models beside the rows, so that a model with another bed is
 * another row and a line of that list. Lengths are SANE_Fixed millimetres. */
#ifndef TAMRIK_COMMON_DEVICE_FACTS_H
#define TAMRIK_COMMON_DEVICE_FACTS_H

#include <stdint.h>

#include <sane/sane.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The ranges of the scan-area options of the first row, for programs that
 * read them. */
extern const SANE_Range x_range;
extern const SANE_Range y_range;
extern const SANE_Range w_range;
extern const SANE_Range h_range;

#ifdef __cplusplus
}

namespace tamrik
{

// A resolution the device scans at, and the resolutions asked for that it
// serves: those up to `up_to` that no earlier step serves.
struct DpiStep {
    unsigned int up_to;
    unsigned int x_dpi, y_dpi;
};

struct DeviceFacts {
    const char *name; // what the list of models calls the row
    // The flatbed. A bed whose reference corner is at the right rear counts
    // its offsets from the right edge, and the feeder centres its sheets on
    // the middle of the bed's width.
    SANE_Word bed_width;
    // The area a front end may ask for: the corners' ranges (a top-left
    // corner stops a smallest side short of the far edges) and the sizes'.
    SANE_Range x_range, y_range, w_range, h_range;
    // The shortest side of an area, on the flatbed and on the feeder.
    SANE_Word min_side, feeder_min_side;
    // The resolutions offered (SANE word lists, count first): every one on
    // the flatbed, those up to feeder_max_dpi on the feeder.
    const SANE_Word *resolutions;
    const SANE_Word *feeder_resolutions;
    unsigned int feeder_max_dpi;
    // Which device resolution serves which asked one, lowest first.
    const DpiStep *ladder;
    int ladder_steps;
    // What the scan information tells the device of its bed, in
    // thousandths of an inch and in pixels at 600 dpi.
    uint32_t info_bed_width, info_bed_length, info_feeder_length, info_width_pixels;
};

// The facts of the device's model: a USB record finds its model by its ids
// in the catalogue, any other by its model name. A model that is not listed
// beside the rows, or a device that names no model of the catalogue, has
// the first row's.
const DeviceFacts &FactsOf(const VELKOR_Scanner &device);
// The facts of the model of this catalogue name (null: the first row's).
const DeviceFacts &FactsOfModel(const char *model_name);

// The device resolution that serves `requested` dpi: the first step that
// reaches it, the last for a resolution beyond them all.
const DpiStep &DeviceResolution(const DeviceFacts &facts, unsigned int requested);

// A page scanned at half the resolution down that it has across keeps its
// pixels twice as tall as wide after scaling; each of its rows is delivered
// twice so that the front end gets square pixels.
inline bool RowsDoubled(unsigned int x_dpi, unsigned int y_dpi)
{
    return y_dpi != 0 && x_dpi == 2 * y_dpi;
}

} // namespace tamrik
#endif

#endif
