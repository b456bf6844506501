/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The device facts: which device resolution serves each resolution offered,
// the rows doubled, and how a device record finds its row.
#include <gtest/gtest.h>

#include <string.h>

#include <utility>

#include "common/device_facts.h"
#include "common/scanner_description.h"

namespace
{

using tamrik::DeviceFacts;

const DeviceFacts &first_row()
{
    return tamrik::FactsOfModel(nullptr);
}

// Every resolution offered is scanned at one the device has and scaled down
// (never up) from it; 1200 dpi alone is scanned at half that down the page,
// its rows delivered twice.
TEST(DeviceFacts, EachResolutionOfferedHasItsDeviceResolution)
{
    const struct {
        unsigned int asked, x_dpi, y_dpi;
        bool doubled;
    } ladder[] = {
        {75, 300, 300, false},          {100, 300, 300, false},  {150, 300, 300, false},
        {200, 300, 300, false},         {300, 300, 300, false},  {400, 600, 600, false},
        {600, 600, 600, false},         {1200, 1200, 600, true}, {0, 300, 300, false},
        {301, 600, 600, false},         {601, 1200, 600, true},  {99999, 1200, 600, true},
        {0xFFFFFFFFu, 1200, 600, true},
    };
    const DeviceFacts &facts = first_row();
    for (const auto &row : ladder) {
        SCOPED_TRACE(row.asked);
        const tamrik::DpiStep &step = tamrik::DeviceResolution(facts, row.asked);
        EXPECT_EQ(step.x_dpi, row.x_dpi);
        EXPECT_EQ(step.y_dpi, row.y_dpi);
        EXPECT_EQ(tamrik::RowsDoubled(step.x_dpi, step.y_dpi), row.doubled);
    }
    for (SANE_Word i = 1; i <= facts.resolutions[0]; ++i) {
        const unsigned int asked = unsigned(facts.resolutions[i]);
        EXPECT_LE(asked, tamrik::DeviceResolution(facts, asked).x_dpi) << asked;
    }
    EXPECT_FALSE(tamrik::RowsDoubled(600, 0));
}

// The ranges front ends read are the first row's; a top-left corner stops a
// shortest side short of the far edges.
TEST(DeviceFacts, TheExportedRangesAreTheFirstRows)
{
    const DeviceFacts &facts = first_row();
    for (const auto &pair :
         {std::make_pair(&x_range, &facts.x_range), std::make_pair(&y_range, &facts.y_range),
          std::make_pair(&w_range, &facts.w_range), std::make_pair(&h_range, &facts.h_range)}) {
        EXPECT_EQ(pair.first->min, pair.second->min);
        EXPECT_EQ(pair.first->max, pair.second->max);
        EXPECT_EQ(pair.first->quant, pair.second->quant);
    }
    EXPECT_EQ(facts.x_range.max, facts.w_range.max - facts.min_side);
    EXPECT_EQ(facts.y_range.max, facts.h_range.max - facts.min_side);
}

// Every model of the catalogue leads to a row, as a USB record by its ids
// and as a network record by its name, and so do devices the catalogue does
// not know; a model name that fills its field without a terminator is read
// within the field.
TEST(DeviceFacts, EveryDeviceRecordLeadsToARow)
{
    for (int i = 0; scanner_description_list[i].productID != 0; ++i) {
        const Scanner_Description &model = scanner_description_list[i];
        SCOPED_TRACE(model.modelName);
        VELKOR_Scanner usb = {};
        usb.type_io = IOTYPE_USB;
        usb.vendor_id = model.vendorID;
        usb.product_id = model.productID;
        VELKOR_Scanner net = {};
        net.type_io = IOTYPE_NET;
        strncpy(net.modelName, model.modelName, sizeof net.modelName - 1);
        EXPECT_EQ(&tamrik::FactsOf(usb), &tamrik::FactsOfModel(model.modelName));
        EXPECT_EQ(&tamrik::FactsOf(net), &tamrik::FactsOfModel(model.modelName));
    }
    VELKOR_Scanner unknown = {};
    unknown.type_io = IOTYPE_USB;
    unknown.vendor_id = vid_dunmor;
    unknown.product_id = 0x4001;
    EXPECT_EQ(&tamrik::FactsOf(unknown), &first_row());
    VELKOR_Scanner full = {};
    full.type_io = IOTYPE_NET;
    memset(full.modelName, 'M', sizeof full.modelName);
    EXPECT_EQ(&tamrik::FactsOf(full), &first_row());
}

} // namespace
