/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "common/scanner_description.h"

#include <string.h>

// Object-id arcs of the families' network interfaces.
#define ARC_VELKOR "1.3.6.1.4.1.90417"
// The rows append their own arcs by joining adjacent string literals, so each suffix must bring
// its leading dot: ARC_TAMRIK ".7" becomes "1.3.6.1.4.1.90533.7".
#define ARC_TAMRIK "1.3.6.1.4.1.90533"
// Rows of both vendors use this prefix, so it does not tell the vendor; that comes from the
// vendorID of the row found.
#define ARC_SHARED "1.3.6.1.4.1.90688" // boards built for both families

// One row per (vendor, product). Rows stay in the order models were added:
// every lookup takes the first match, so a re-badged model that shares an
// object id or a name with an earlier one is found as the earlier one.
// clang-format off
extern "C" const Scanner_Description scanner_description_list[SCANNER_DESCRIPTION_ROWS] = {
    // model name      vendor      product  sysObjectID                 ADF    right-rear
    {"VK-M1010",      vid_velkor, 0x2001, "",                          false, false},
    {"VK-M1020",      vid_velkor, 0x2002, ARC_VELKOR ".1.101",         false, false},
    {"VK-M1030dn",    vid_velkor, 0x2003, ARC_VELKOR ".1.102",         false, false},
    {"VK-M2040dnw",   vid_velkor, 0x2004, ARC_VELKOR ".1.103",         false, false},
    {"VK-M2040dn",    vid_velkor, 0x2005, ARC_VELKOR ".1.104",         false, false},
    {"VK-M1010",      vid_velkor, 0x2006, "",                          false, false},
    {"VK-P2200",      vid_velkor, 0x2007, "",                          false, false},
    {"VK-P2210",      vid_velkor, 0x2008, ARC_VELKOR ".1.105",         false, false},
    {"VK-C3050",      vid_velkor, 0x2009, ARC_VELKOR ".1.106",         false, false},
    {"VK-C3060",      vid_velkor, 0x200A, ARC_VELKOR ".1.107",         false, false},
    {"VK-C3070fdn",   vid_velkor, 0x200B, ARC_VELKOR ".2.101",         true,  true},
    {"VK-C3080fdn",   vid_velkor, 0x200C, ARC_VELKOR ".2.102",         true,  true},
    {"VK-S410",       vid_velkor, 0x200D, "",                          false, false},
    {"VK-S420",       vid_velkor, 0x200E, ARC_VELKOR ".1.108",         false, false},
    {"VK-S430",       vid_velkor, 0x200F, ARC_VELKOR ".1.109",         false, false},
    {"VK-S440",       vid_velkor, 0x2010, ARC_VELKOR ".1.110",         false, false},
    {"VK-S450",       vid_velkor, 0x2011, ARC_VELKOR ".1.111",         false, false},
    {"VK-S460",       vid_velkor, 0x2012, ARC_VELKOR ".1.112",         false, false},
    {"VK-X500",       vid_velkor, 0x2013, "",                          false, false},
    {"VK-X510",       vid_velkor, 0x2014, ARC_SHARED ".1.101",         false, false},
    {"VK-X520",       vid_velkor, 0x2015, ARC_SHARED ".1.102",         false, false},
    {"VK-X530",       vid_velkor, 0x2016, ARC_SHARED ".1.103",         false, false},
    {"VK-X540",       vid_velkor, 0x2017, ARC_SHARED ".1.101",         false, false},
    {"VK-X550",       vid_velkor, 0x2018, "",                          false, false},
    {"TM-2100",       vid_tamrik, 0x3001, ARC_TAMRIK ".2.101",         false, false},
    {"TM-2110",       vid_tamrik, 0x3002, ARC_TAMRIK ".2.102",         false, false},
    {"TM-4000",       vid_tamrik, 0x3003, ARC_TAMRIK ".7",             false, false},
    {"TM-4010f",      vid_tamrik, 0x3004, ARC_TAMRIK ".7.1",           true,  true},
    {"TM-4020f",      vid_tamrik, 0x3005, ARC_TAMRIK ".7.2",           true,  true},
    {"TM-2120",       vid_tamrik, 0x3006, "",                          false, false},
    {"TM-2130",       vid_tamrik, 0x3007, ARC_TAMRIK ".2.103",         false, false},
    {"TM-4030f",      vid_tamrik, 0x3008, ARC_TAMRIK ".7.3",           true,  true},
    {"TM-2100",       vid_tamrik, 0x3009, ARC_TAMRIK ".2.104",         false, false},
    {"TM-2140",       vid_tamrik, 0x300A, ARC_SHARED ".2.101",         false, false},
    {"VK-X600",       vid_velkor, 0x2019, "",                          false, false},
    {"VK-X610",       vid_velkor, 0x201A, ARC_SHARED ".1.104",         false, false},
    {"VK-X620",       vid_velkor, 0x201B, "",                          false, false},
    {"TM-4040f",      vid_tamrik, 0x300B, ARC_TAMRIK ".7.4",           true,  true},
    {"TM-4050f",      vid_tamrik, 0x300C, ARC_TAMRIK ".7.5",           true,  true},
    {"TM-4060",       vid_tamrik, 0x300D, ARC_TAMRIK ".7.6",           false, false},
    {"TM-4070",       vid_tamrik, 0x300E, ARC_TAMRIK ".7.7",           false, false},
    {"TM-5000",       vid_tamrik, 0x300F, ARC_TAMRIK ".3.101",         false, false},
    {"TM-5010",       vid_tamrik, 0x3010, ARC_TAMRIK ".3.102",         false, false},
    {"TM-5020",       vid_tamrik, 0x3011, ARC_TAMRIK ".3.101",         false, false},
    {"TM-6000",       vid_tamrik, 0x3012, "",                          false, false},
    {"TM-6010",       vid_tamrik, 0x3013, ARC_SHARED ".2.102",         false, false},
    {"TM-6020",       vid_tamrik, 0x3014, ARC_SHARED ".2.103",         false, false},
    {"TM-6030",       vid_tamrik, 0x3015, ARC_SHARED ".2.104",         false, false},
    {nullptr,         0,          0,      nullptr,                     false, false},
};
// clang-format on

extern "C" {

// Both ids must agree in the same row. Rows with equal names stay distinct here: vid_tamrik with
// 0x3009 gives index 32, while a lookup by its name, "TM-2100", stops at index 24.
int MatchUSBProduct(int vendorId, int productId)
{
    // A zero product id ends the scan, so a model row holding 0 would hide every row after it.
    for (int i = 0; scanner_description_list[i].productID != 0; ++i) {
        const Scanner_Description &row = scanner_description_list[i];
        if (row.productID == productId && row.vendorID == vendorId)
            return i;
    }
    return -1;
}

namespace
{

// First row whose text in the given column begins with the query.
int match_prefix(const char *query, const char *Scanner_Description::*column)
{
    // strlen must not be given a null pointer, so a null query counts as no match.
    if (query == nullptr)
        return -1;
    const size_t n = strlen(query);
    // Only a null text ends the scan. A model without an object id therefore has "" in that
    // column; a null there would cut off the rows below it.
    for (int i = 0; scanner_description_list[i].*column != nullptr; ++i) {
        // The length is the query's, so a row may be longer than the query but not shorter. An
        // empty query compares zero characters and matches row 0, while a "" column never matches
        // a query that has characters.
        if (strncmp(query, scanner_description_list[i].*column, n) == 0)
            return i;
    }
    return -1;
}

} // namespace

// The object id ending in ".90533.7" gives index 26 (TM-4000), although ".7.1" and later rows
// begin with it too; the shorter id has to stay above them. An id with further arcs after a row's
// full text does not match that row.
int MatchNetProduct(const char *mibOid)
{
    return match_prefix(mibOid, &Scanner_Description::mibOID);
}

// A partial name is enough: "TM-40" gives index 26, the first of the TM-40 models. The comparison
// is case-sensitive.
int MatchNetModelName(const char *modelName)
{
    return match_prefix(modelName, &Scanner_Description::modelName);
}

Scanner_Description GetScannerDescription(int index)
{
    // A failed lookup's -1 can be passed straight in: it becomes 48, the closing row, so callers
    // can recognise "not found" by a null modelName or a zero productID.
    if (index < 0 || index >= SCANNER_DESCRIPTION_ROWS)
        index = SCANNER_DESCRIPTION_ROWS - 1;
    // The copy is shallow: its texts point to the table's string literals, which last as long as
    // the program and must not be freed.
    return scanner_description_list[index];
}

} // extern "C"
