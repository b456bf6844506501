/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "common/device_facts.h"

#include <string.h>

#include <iterator>

#include "common/scanner_description.h"

namespace
{

using tamrik::DeviceFacts;
using tamrik::DpiStep;

// Every length is asked to a tenth of a millimetre, which SANE_Fixed holds
// only rounded down.
constexpr SANE_Word kTenth = SANE_FIX(0.1);

// What a row is made of, in the order of its table.
struct Area {
    SANE_Word width, length, min_side;
};
struct Feeder {
    SANE_Word min_side;
    unsigned int max_dpi;
    const SANE_Word *resolutions;
};
struct ScanInfoBed {
    uint32_t width, length, feeder_length, width_pixels;
};
// A row from the lengths of its area: the corners' ranges stop a shortest
// side short of the far edges.
constexpr DeviceFacts row(const char *name, SANE_Word bed_width, Area area,
                          const SANE_Word *resolutions, Feeder feeder, const DpiStep *ladder,
                          int steps, ScanInfoBed info)
{
    return {name,
            bed_width,
            {0, area.width - area.min_side, kTenth},
            {0, area.length - area.min_side, kTenth},
            {0, area.width, kTenth},
            {0, area.length, kTenth},
            area.min_side,
            feeder.min_side,
            resolutions,
            feeder.resolutions,
            feeder.max_dpi,
            ladder,
            steps,
            info.width,
            info.length,
            info.feeder_length,
            info.width_pixels};
}

// clang-format off
constexpr SANE_Word kResolutions[] = {8, 75, 100, 150, 200, 300, 400, 600, 1200};
constexpr SANE_Word kFeederResolutions[] = {7, 75, 100, 150, 200, 300, 400, 600};

// The device scans at 300 or 600 dpi, or at 1200 across by 600 down; the
// scaler makes any lower resolution of these.
constexpr DpiStep kLadder[] = {
    // asked up to  scanned at
    {300,           300,  300},
    {600,           600,  600},
    {1200,          1200, 600},
};

constexpr DeviceFacts kRows[] = {
    // Letter wide and A4 long.
    row("letter-a4",
        /* bed width */ SANE_FIX(215.9),
        /* area: width, length, shortest side */ {SANE_FIX(216), SANE_FIX(297), SANE_FIX(11)},
        /* resolutions */ kResolutions,
        /* feeder: shortest side, highest dpi, resolutions */ {SANE_FIX(127), 600, kFeederResolutions},
        /* ladder */ kLadder, static_cast<int>(std::size(kLadder)),
        /* scan information: width, length, feeder length, pixels */ {8500, 11700, 14000, 5100}),
};

// The models whose scanner is not the first row's, by catalogue name, and
// the name of their row.
struct ModelRow {
    const char *model;
    const char *row;
};
constexpr ModelRow kModelRows[] = {
    {nullptr, nullptr},
};
// clang-format on

// A feeder list is the flatbed's up to the feeder's limit, and the ladder
// climbs to the highest resolution offered.
constexpr bool consistent(const DeviceFacts &f)
{
    int n = 0;
    while (n < f.resolutions[0] && f.resolutions[n + 1] <= SANE_Word(f.feeder_max_dpi))
        n++;
    if (f.feeder_resolutions[0] != n)
        return false;
    for (int i = 1; i <= n; i++) {
        if (f.feeder_resolutions[i] != f.resolutions[i])
            return false;
    }
    for (int i = 1; i < f.ladder_steps; i++) {
        if (f.ladder[i].up_to <= f.ladder[i - 1].up_to)
            return false;
    }
    return f.ladder_steps > 0 &&
           f.ladder[f.ladder_steps - 1].up_to >= unsigned(f.resolutions[f.resolutions[0]]);
}

constexpr bool all_consistent()
{
    for (const DeviceFacts &f : kRows) {
        if (!consistent(f))
            return false;
    }
    return true;
}
static_assert(all_consistent(), "a row of the device facts contradicts itself");

const DeviceFacts *row_named(const char *name)
{
    for (const DeviceFacts &f : kRows) {
        if (strcmp(f.name, name) == 0)
            return &f;
    }
    return nullptr;
}

} // namespace

extern "C" {
const SANE_Range x_range = kRows[0].x_range;
const SANE_Range y_range = kRows[0].y_range;
const SANE_Range w_range = kRows[0].w_range;
const SANE_Range h_range = kRows[0].h_range;
}

namespace tamrik
{

const DeviceFacts &FactsOfModel(const char *model_name)
{
    for (const ModelRow *m = kModelRows; model_name != nullptr && m->model != nullptr; ++m) {
        if (strcmp(m->model, model_name) != 0)
            continue;
        if (const DeviceFacts *f = row_named(m->row))
            return *f;
    }
    return kRows[0];
}

const DeviceFacts &FactsOf(const VELKOR_Scanner &device)
{
    if (device.type_io == IOTYPE_USB) {
        const int row = MatchUSBProduct(device.vendor_id, device.product_id);
        return FactsOfModel(row >= 0 ? GetScannerDescription(row).modelName : nullptr);
    }
    char name[sizeof device.modelName + 1] = {};
    memcpy(name, device.modelName, sizeof device.modelName);
    return FactsOfModel(name);
}

const DpiStep &DeviceResolution(const DeviceFacts &facts, unsigned int requested)
{
    for (int i = 0; i < facts.ladder_steps; i++) {
        if (requested <= facts.ladder[i].up_to)
            return facts.ladder[i];
    }
    return facts.ladder[facts.ladder_steps - 1];
}

} // namespace tamrik
