/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "common/scanner_description.h"

namespace
{

// Checks the scanner table as data first, then the lookups that search it. The first three cases
// walk the rows directly and pin their order, column counts and the way object ids nest. The
// remaining ones compare the lookup functions and the description getter with those same rows. The
// order of rows matters throughout, because ids and names that occur twice are expected to give
// the earliest row. Adding, removing or moving a row therefore means updating the row count, the
// run lengths, the totals and the literal indexes together.
const Scanner_Description *rows = scanner_description_list;
constexpr int kModels = 48;

// compare() clamps the length to what s holds, so an s shorter than prefix compares unequal
// instead of reading past its end.
bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(Catalogue, HoldsTheModelsInFourVendorRunsAndATerminator)
{
    // A list of runs, not a map by vendor, so that order is checked too: a map would merge the
    // runs of 24 and 3 into 27 and miss a moved block.
    std::vector<std::pair<int, int>> runs; // vendor, length
    for (int i = 0; i < kModels; ++i) {
        ASSERT_NE(rows[i].modelName, nullptr) << i;
        ASSERT_NE(rows[i].mibOID, nullptr) << i;
        ASSERT_NE(rows[i].productID, 0) << i;
        // A change of vendor opens a new run with length 0, and the increment below then counts
        // the current row, so a run of one row ends with length 1.
        if (runs.empty() || runs.back().first != rows[i].vendorID)
            runs.push_back({rows[i].vendorID, 0});
        ++runs.back().second;
    }
    const std::vector<std::pair<int, int>> expected = {
        {vid_velkor, 24}, {vid_tamrik, 10}, {vid_velkor, 3}, {vid_tamrik, 11}};
    EXPECT_EQ(runs, expected);

    // The row just past the last model. A row added without raising kModels would land here and
    // fail the null checks.
    const Scanner_Description &end = rows[kModels];
    EXPECT_EQ(end.modelName, nullptr);
    EXPECT_EQ(end.mibOID, nullptr);
    EXPECT_EQ(end.vendorID, 0);
    EXPECT_EQ(end.productID, 0);
    EXPECT_FALSE(end.isSupportADF);
    EXPECT_FALSE(end.isRightRearBP);
}

TEST(Catalogue, ColumnsKeepTheirCounts)
{
    std::map<int, int> usb_only, with_oid, both_flags;
    int one_flag = 0, flag_without_oid = 0;
    std::map<std::string, int> arcs;
    std::map<std::pair<int, int>, int> ids;
    std::map<std::string, std::set<int>> names; // name -> product ids
    std::map<std::string, int> oids;
    // USB-only rows hold an empty string and not null as their object id, which is what allows a
    // std::string to be built from each row.
    for (int i = 0; i < kModels; ++i) {
        const Scanner_Description &r = rows[i];
        const std::string oid = r.mibOID;
        (oid.empty() ? usb_only : with_oid)[r.vendorID]++;
        if (r.isSupportADF && r.isRightRearBP)
            both_flags[r.vendorID]++;
        // Both flags are set together or not at all, so this count must stay 0.
        if (r.isSupportADF != r.isRightRearBP)
            ++one_flag;
        if ((r.isSupportADF || r.isRightRearBP) && oid.empty())
            ++flag_without_oid;
        if (!oid.empty()) {
            // The search for a dot starts after the 12 characters of the common prefix, so the key
            // ends with the enterprise number: "1.3.6.1.4.1.90533.7" counts under
            // "1.3.6.1.4.1.90533". Without a further dot, find() gives npos and the whole id is
            // the key.
            arcs[oid.substr(0, oid.find('.', strlen("1.3.6.1.4.1.")))]++;
            oids[oid]++;
        }
        ids[{r.vendorID, r.productID}]++;
        names[r.modelName].insert(r.productID);
    }
    EXPECT_EQ(usb_only[vid_velkor], 8);
    EXPECT_EQ(usb_only[vid_tamrik], 2);
    EXPECT_EQ(with_oid[vid_velkor], 19);
    EXPECT_EQ(with_oid[vid_tamrik], 19);
    EXPECT_EQ(both_flags[vid_velkor], 2);
    EXPECT_EQ(both_flags[vid_tamrik], 5);
    EXPECT_EQ(one_flag, 0);
    EXPECT_EQ(flag_without_oid, 0);
    EXPECT_STREQ(rows[0].mibOID, "") << "row 0 is USB-only";

    // The size is checked before the lookup below, since operator[] would insert a missing arc and
    // change it.
    ASSERT_EQ(arcs.size(), 3u);
    EXPECT_EQ(arcs["1.3.6.1.4.1.90417"], 14);
    int further = 0;
    for (const auto &a : arcs)
        if (a.first != "1.3.6.1.4.1.90417")
            further += a.second;
    // 14 and 24 make 38, the same rows as the 19 and 19 with an object id above.
    EXPECT_EQ(further, 24);

    // A vendor and product pair must be unique, or a USB lookup could not give back each row's own
    // index.
    for (const auto &id : ids)
        EXPECT_EQ(id.second, 1) << std::hex << id.first.first << ":" << id.first.second;
    int shared_names = 0, shared_oids = 0;
    // Each row also matches itself, so 1 means a unique name and 2 a shared one.
    for (int i = 0; i < kModels; ++i) {
        int same = 0;
        for (int j = 0; j < kModels; ++j)
            same += strcmp(rows[i].modelName, rows[j].modelName) == 0;
        ASSERT_LE(same, 2) << rows[i].modelName;
    }
    // The sets hold product ids, so a name counts as shared only when its two rows differ in
    // product.
    for (const auto &n : names)
        shared_names += n.second.size() == 2;
    for (const auto &o : oids) {
        ASSERT_LE(o.second, 2) << o.first;
        shared_oids += o.second == 2;
    }
    EXPECT_EQ(shared_names, 2);
    EXPECT_EQ(shared_oids, 2);
}

// The lookup cases expect a partial object id to find the first row that begins with it. A parent
// must therefore stand before its children, or an exact query for the parent would give a child.
TEST(Catalogue, OneObjectIdIsAPrefixOfSevenLaterOnesAndNoneOfAnEarlierOne)
{
    int parents = 0;
    for (int i = 0; i < kModels; ++i) {
        const std::string a = rows[i].mibOID;
        if (a.empty())
            continue;
        int later = 0;
        for (int j = 0; j < kModels; ++j) {
            const std::string b = rows[j].mibOID;
            // Ids of equal length are passed over, so a shared object id is not taken for a parent
            // of its twin.
            if (j == i || b.size() <= a.size() || !starts_with(b, a))
                continue;
            EXPECT_GT(j, i) << a << " continues the earlier " << b;
            ++later;
        }
        if (later > 0) {
            EXPECT_EQ(later, 7) << a;
            ++parents;
        }
    }
    EXPECT_EQ(parents, 1);
}

// The expected result for an exact query, found by full comparison and independent of the prefix
// matching under test.
int first_row_with_oid(const std::string &oid)
{
    for (int i = 0; i < kModels; ++i)
        if (oid == rows[i].mibOID)
            return i;
    return -1;
}

TEST(Catalogue, ExactObjectIdsFindTheirFirstRow)
{
    for (int i = 0; i < kModels; ++i) {
        // A USB-only row has no id to ask for; the empty query has its own case in Lookups.
        if (rows[i].mibOID[0] == '\0')
            continue;
        EXPECT_EQ(MatchNetProduct(rows[i].mibOID), first_row_with_oid(rows[i].mibOID))
            << rows[i].mibOID;
    }
}

TEST(Catalogue, ExactIdsFindTheirRow)
{
    for (int i = 0; i < kModels; ++i)
        EXPECT_EQ(MatchUSBProduct(rows[i].vendorID, rows[i].productID), i);
}

// Object ids match by prefix but names in full: "VK-M2040dn" must give row 3 although an earlier,
// longer name begins with it. Vendor 0 with product 0 equals the terminator's ids and must still
// give -1, so the search has to end before that row.
TEST(Catalogue, Lookups)
{
    const int parent = MatchNetProduct("1.3.6.1.4.1.90533.7");
    const struct {
        const char *what;
        int got, expected;
    } cases[] = {
        {"usb: row 0", MatchUSBProduct(rows[0].vendorID, rows[0].productID), 0},
        {"usb: known vendor, unknown product", MatchUSBProduct(vid_velkor, 0x7777), -1},
        {"usb: product 0", MatchUSBProduct(vid_velkor, 0), -1},
        {"usb: product 0 of no vendor", MatchUSBProduct(0, 0), -1},
        {"usb: velkor product asked as tamrik", MatchUSBProduct(vid_tamrik, rows[1].productID), -1},
        {"usb: dunmor", MatchUSBProduct(vid_dunmor, rows[1].productID), -1},
        {"net: empty query matches row 0", MatchNetProduct(""), 0},
        {"net: enterprise arc alone", MatchNetProduct("1.3.6.1.4.1.90417"), 1},
        {"net: arc with a dot", MatchNetProduct("1.3.6.1.4.1.90533."), 24},
        {"net: the prefix row itself", parent, 26},
        {"net: a child of the prefix row", MatchNetProduct("1.3.6.1.4.1.90533.7.5"), 38},
        {"net: longer than every row", MatchNetProduct("1.3.6.1.4.1.90417.1.101.1"), -1},
        {"net: unknown arc", MatchNetProduct("1.3.6.1.4.1.2021"), -1},
        {"net: shared object id gives the first", MatchNetProduct("1.3.6.1.4.1.90688.1.101"), 19},
        {"name: exact", MatchNetModelName("VK-C3060"), 9},
        {"name: prefix of an earlier longer name", MatchNetModelName("VK-M2040dn"), 3},
        {"name: shared name gives the first", MatchNetModelName("TM-2100"), 24},
        {"name: case matters", MatchNetModelName("vk-c3060"), -1},
        {"name: unknown", MatchNetModelName("XY-1"), -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(Catalogue, DescriptionsAreCopiesOfTheRows)
{
    for (int i : {0, 1, 26, 47}) {
        const Scanner_Description d = GetScannerDescription(i);
        // These compare the pointers, not the text: the copy must share its strings with the
        // table.
        EXPECT_EQ(d.modelName, rows[i].modelName);
        EXPECT_EQ(d.mibOID, rows[i].mibOID);
        EXPECT_EQ(d.vendorID, rows[i].vendorID);
        EXPECT_EQ(d.productID, rows[i].productID);
        EXPECT_EQ(d.isSupportADF, rows[i].isSupportADF);
        EXPECT_EQ(d.isRightRearBP, rows[i].isRightRearBP);
    }
    // The terminator, and what a failed lookup's -1 or a stray index gives.
    for (int i : {48, -1, 49, 1000}) {
        const Scanner_Description d = GetScannerDescription(i);
        EXPECT_EQ(d.modelName, nullptr) << i;
        EXPECT_EQ(d.mibOID, nullptr) << i;
        EXPECT_EQ(d.productID, 0) << i;
        EXPECT_FALSE(d.isSupportADF) << i;
    }
}

} // namespace
