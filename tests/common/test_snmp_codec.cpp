/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The SNMP encoder and the response parsers on hand-made messages.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/snmp_lite.h"
#include "tests/transport/net/ber.h"

namespace
{

// Checks the SNMP encoder against exact bytes and the response parsers against hand-made messages.
// Encoder tests go through build, which hands a null-terminated name list to the get or get-next
// call, checks that the byte after the message is untouched, and returns the message. Parser tests
// assemble a response with the ber.h helpers, sometimes damage it, and read it back through
// type_of and data_of. Many checks use fixed offsets that hold only while the community is the six
// bytes of kCommunityItem and the lengths stay in short form.
Bytes build(std::vector<std::string> oids, INT32 requestId, bool next = false)
{
    // The builders take mutable pointers and stop at the null entry. The pointers lead into the
    // by-value strings, which must not be resized while the list is in use.
    std::vector<char *> list;
    for (std::string &o : oids)
        list.push_back(&o[0]);
    list.push_back(nullptr);
    UINT8 out[4096];
    // The fill makes a write just past the message visible: 0xEE at out[n] must survive.
    memset(out, 0xEE, sizeof out);
    INT32 n = next ? SNMPBuildGetNextRequestMulti(out, list.data(), requestId)
                   : SNMPBuildGetRequestMulti(out, list.data(), requestId);
    EXPECT_GT(n, 0);
    EXPECT_EQ(out[n], 0xEE) << "nothing written past the returned length";
    return Bytes(out, out + n);
}

const Bytes kCommunityItem = {0x04, 0x06, 'r', 'd', 'c', 'o', 'm', 'm'};

// The lengths nest: the name item takes 10 bytes and its null 2, so the binding is 0x0C, the list
// 0x0E, the PDU 9 + 16 = 0x19 and the whole 3 + 8 + 27 = 0x26, 40 bytes with the outer header.
TEST(SnmpEncoder, WorkedExampleByteForByte)
{
    const Bytes expected =
        cat({{0x30, 0x26, 0x02, 0x01, 0x00},
             kCommunityItem,
             {0xA0, 0x19, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30,
              0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00}});
    EXPECT_EQ(build({"1.3.6.1.2.1.1.5.0"}, 0), expected);

    char oid[] = "1.3.6.1.2.1.1.5.0";
    UINT8 single[64];
    ASSERT_EQ(SNMPBuildGetRequest(single, oid, 0), 40);
    EXPECT_EQ(Bytes(single, single + 40), expected);

    // Get-next differs in the PDU tag alone.
    Bytes next = expected;
    // Offset 13 is the PDU tag: 2 bytes of outer header, 3 of version and 8 of community come
    // before it.
    next[13] = 0xA1;
    EXPECT_EQ(build({"1.3.6.1.2.1.1.5.0"}, 0, true), next);
    ASSERT_EQ(SNMPBuildGetNextRequest(single, oid, 0), 40);
    EXPECT_EQ(Bytes(single, single + 40), next);
}

// INTEGER content is two's complement, so the top bit of the first byte is the sign. 128 needs 00
// 80, because 80 alone would read as -128; -129 needs FF 7F, because 7F alone would read as 127.
TEST(SnmpEncoder, RequestIdTakesTheFewestBytesThatKeepTheSign)
{
    struct Case {
        INT32 id;
        Bytes content;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x00, 0x80}},
        {300, {0x01, 0x2C}},
        {-1, {0xFF}},
        {-129, {0xFF, 0x7F}},
        {INT_MAX, {0x7F, 0xFF, 0xFF, 0xFF}},
        {INT_MIN, {0x80, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        Bytes m = build({"1.3.6.1.2.1.1.5.0"}, c.id);
        const Bytes item = ber(0x02, c.content);
        // The 40-byte example holds a 3-byte request id item, which leaves 37 bytes that do not
        // depend on the id.
        ASSERT_EQ(m.size(), 37 + item.size()) << c.id;
        EXPECT_EQ(Bytes(m.begin() + 15, m.begin() + 15 + item.size()), item) << c.id;
        // Both lengths must follow the size of the id: each counts the bytes after its own octet,
        // at offsets 1 and 14.
        EXPECT_EQ(m[1], m.size() - 2);
        EXPECT_EQ(m[14], m.size() - 15);
    }
}

// The first two arcs share one number, 40 * first + second: 1.3 gives 0x2B, and 2.100 gives 180,
// which needs two bytes, 81 34. Later arcs are base 128 with the top bit set on all but the last
// byte: 2699 = 21 * 128 + 11 gives 95 0B.
TEST(SnmpEncoder, ObjectIdentifierArcs)
{
    struct Case {
        const char *text;
        Bytes content;
    } cases[] = {
        {"1.3.6.1.4.1.2699", {0x2B, 0x06, 0x01, 0x04, 0x01, 0x95, 0x0B}},
        {"1.3.268435456", {0x2B, 0x81, 0x80, 0x80, 0x80, 0x00}},
        {"1.3.4294967295", {0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"1.3.4294967296", {0x2B, 0x00}}, // wraps modulo 2^32
        {"1.3.4294967297", {0x2B, 0x01}},
        {"2.100.3", {0x81, 0x34, 0x03}},
        {"1.3.0.127.128", {0x2B, 0x00, 0x7F, 0x81, 0x00}},
    };
    for (const Case &c : cases) {
        Bytes m = build({c.text}, 0);
        // 30 L 02 01 00 04 06 .. A0 L 3x(02 01 00) 30 L 30 L 06 L content
        ASSERT_GE(m.size(), 30u + c.content.size()) << c.text;
        EXPECT_EQ(m[28], 0x06);
        EXPECT_EQ(m[29], c.content.size()) << c.text;
        EXPECT_EQ(Bytes(m.begin() + 30, m.begin() + 30 + c.content.size()), c.content) << c.text;
    }
}

TEST(SnmpEncoder, LengthsTakeTheLongFormFrom128)
{
    // Each binding takes 14 bytes, so eight make 112 and the PDU content is 9 + 2 + 112 = 123,
    // still one length byte. Only the outer content, 3 + 8 + 125 = 136, needs the form 81 88,
    // which moves the PDU tag from offset 13 to 14.
    Bytes eight = build(std::vector<std::string>(8, "1.3.6.1.2.1.1.5.0"), 0);
    ASSERT_EQ(eight.size(), 139u);
    EXPECT_EQ(Bytes(eight.begin(), eight.begin() + 3), (Bytes{0x30, 0x81, 0x88}));
    EXPECT_EQ(Bytes(eight.begin() + 14, eight.begin() + 16), (Bytes{0xA0, 0x7B}));

    Bytes discovery = build({"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.2.0",
                             "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1", "1.3.6.1.2.1.43.5.1.1.17.1"},
                            0);
    ASSERT_EQ(discovery.size(), 92u);
    EXPECT_EQ(discovery[1], 0x5A);
    EXPECT_EQ(Bytes(discovery.begin() + 13, discovery.begin() + 15), (Bytes{0xA0, 0x4D}));

    // An empty name list still gives a complete message that ends in an empty binding list, 30 00.
    Bytes none = build({}, 7);
    EXPECT_EQ(none, cat({{0x30, 0x18, 0x02, 0x01, 0x00},
                         kCommunityItem,
                         {0xA0, 0x0B, 0x02, 0x01, 0x07, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30,
                          0x00}}));
}

// --- parsers ----------------------------------------------------------------

INT32 type_of(Bytes m, INT32 index)
{
    // The null pointers stand for the request id and the name, two outputs the caller may leave
    // out.
    return SNMPResponseType(m.data(), static_cast<INT32>(m.size()), index, nullptr, nullptr);
}

INT32 data_of(Bytes m, INT32 index, void *out, size_t size)
{
    return SNMPResponseData(m.data(), static_cast<INT32>(m.size()), index, out, size);
}

// Request id 01 2C reads as 300, and the arc 85 C2 31 as 5 * 16384 + 66 * 128 + 49 = 90417.
TEST(SnmpParser, FindsEachBindingByIndex)
{
    Bytes m =
        get_response({{sys_name_oid(), ber(0x04, text("VK-M1020 Scan"))},
                      {{0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x02, 0x00},
                       ber(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x85, 0xC2, 0x31})},
                      {{0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00}, ber(0x43, {0x01, 0x00})},
                      {{0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x07, 0x00}, ber(0x05, {})}},
                     0, 0, {0x01, 0x2C});
    INT32 id = 0;
    char mib[256] = {};
    EXPECT_EQ(SNMPResponseType(m.data(), static_cast<INT32>(m.size()), 0, &id, mib), 4);
    EXPECT_EQ(id, 300);
    EXPECT_STREQ(mib, "1.3.6.1.2.1.1.5.0");
    // A negative index selects the first binding; no other one here is a string, so type 4 proves
    // it.
    EXPECT_EQ(SNMPResponseType(m.data(), static_cast<INT32>(m.size()), -3, nullptr, mib), 4);
    EXPECT_EQ(type_of(m, 1), SNMPTypeObjectID);
    EXPECT_EQ(type_of(m, 2), SNMPTypeTimeTicks);
    EXPECT_EQ(type_of(m, 3), SNMPTypeNull);
    EXPECT_EQ(type_of(m, 4), SNMPTypeError);

    char out[64];
    EXPECT_EQ(data_of(m, 0, out, sizeof out), 13);
    EXPECT_STREQ(out, "VK-M1020 Scan");
    EXPECT_EQ(data_of(m, 1, out, sizeof out), 17);
    EXPECT_STREQ(out, "1.3.6.1.4.1.90417");
    INT32 ticks = 0;
    EXPECT_EQ(data_of(m, 2, &ticks, sizeof ticks), 256);
    EXPECT_EQ(ticks, 256);
    memset(out, 'x', sizeof out);
    // A null has a type but no data, so the read fails and leaves the buffer as it was.
    EXPECT_EQ(data_of(m, 3, out, sizeof out), SNMPTypeError);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(data_of(m, 4, out, sizeof out), SNMPTypeError);
}

// Text is cut to outputSize - 1 characters plus the terminator, and the result counts the
// characters stored: ten digits into 8 bytes store 7. Numbers are not cut: two bytes of room for
// an integer is a failure. A final arc whose last byte still has the top bit set is dropped.
TEST(SnmpParser, ValuesByType)
{
    struct Case {
        const char *what;
        Bytes value;
        size_t outputSize;
        INT32 result;
        std::string stored; // text stored, or "" for numbers
    } cases[] = {
        {"string fits", ber(0x04, text("0123456789")), 64, 10, "0123456789"},
        {"string cut", ber(0x04, text("0123456789")), 8, 7, "0123456"},
        {"string into one byte", ber(0x04, text("0123456789")), 1, 0, ""},
        {"empty string", ber(0x04, {}), 8, 0, ""},
        {"oid", ber(0x06, {0x2B, 0x06, 0x01, 0x04}), 64, 9, "1.3.6.1.4"},
        {"oid cut", ber(0x06, {0x2B, 0x06, 0x01, 0x04}), 6, 5, "1.3.6"},
        {"oid unfinished arc", ber(0x06, {0x2B, 0x06, 0x81}), 64, 5, "1.3.6"},
        {"integer -2", ber(0x02, {0xFF, 0xFF, 0xFF, 0xFE}), 4, -2, ""},
        {"counter low 32 bits", ber(0x41, {0x00, 0x80, 0x00, 0x00, 0x00}), 4, INT_MIN, ""},
        {"gauge", ber(0x42, {0x7F}), 4, 127, ""},
        {"empty integer", ber(0x02, {}), 4, -1, ""},
        {"integer into 2 bytes", ber(0x02, {0x01}), 2, -1, ""},
        {"null", ber(0x05, {}), 64, -1, ""},
        {"ip address", ber(0x40, {10, 77, 0, 1}), 64, -1, ""},
        {"no such object", ber(0x80, {}), 64, -1, ""},
    };
    for (const Case &c : cases) {
        Bytes m = get_response({{sys_name_oid(), c.value}});
        char out[64];
        memset(out, 'x', sizeof out);
        INT32 r = data_of(m, 0, out, c.outputSize);
        EXPECT_EQ(r, c.result) << c.what;
        const bool number = c.value[0] == 0x02 || (c.value[0] >= 0x41 && c.value[0] <= 0x43);
        // -1 is the failure result but also a possible integer, so this loop takes every -1 as a
        // failure. A case that expects the number -1 would need a check of its own.
        if (number && r != -1) {
            INT32 v;
            // The char buffer need not be aligned for INT32, so the value is copied out.
            memcpy(&v, out, sizeof v);
            EXPECT_EQ(v, c.result) << c.what;
        } else if (r != -1) {
            EXPECT_EQ(std::string(out), c.stored) << c.what;
        } else {
            EXPECT_EQ(out[0], 'x') << c.what << ": output untouched on failure";
        }
    }
}

// Unlike an empty string, which stores a terminator, an empty object identifier returns 0 and
// writes nothing. A result of 0 therefore does not prove that the buffer holds new text.
TEST(SnmpParser, EmptyObjectIdentifierLeavesTheOutput)
{
    Bytes m = get_response({{sys_name_oid(), ber(0x06, {})}});
    char out[8] = "before";
    EXPECT_EQ(data_of(m, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "before");
}

TEST(SnmpParser, ErrorAnswersAndBrokenMessagesFail)
{
    const std::vector<Binding> two = {{sys_name_oid(), ber(0x04, text("a"))},
                                      {sys_name_oid(), ber(0x04, text("b"))}};
    Bytes good = get_response(two);
    ASSERT_EQ(type_of(good, 1), 4);

    std::vector<std::pair<const char *, Bytes>> bad = {
        {"no such name", get_response(two, 2, 2)},
        {"error index alone", get_response(two, 0, 1)},
        {"empty", {}},
    };
    Bytes v = good;
    // Offset 4 is the version's value byte, after the outer header and the 02 01 of the version
    // item.
    v[4] = 1; // version 2c
    bad.push_back({"version 1", v});
    Bytes req = good;
    req[13] = 0xA0;
    bad.push_back({"a request", req});
    Bytes outer = good;
    outer[0] = 0x31;
    bad.push_back({"not a sequence", outer});
    // Only the global end is checked: cutting the message short fails every
    // binding whose value no longer fits.
    char out[64];
    for (size_t cut = 0; cut < good.size(); cut++) {
        Bytes shorter(good.begin(), good.begin() + cut);
        EXPECT_EQ(data_of(shorter, 1, out, sizeof out), -1) << cut;
        // The last binding takes 15 bytes: 2 of header, 10 of name and 3 of value. From
        // good.size() - 15 on, the first binding is whole and may be read, so only shorter cuts
        // must fail it.
        if (cut < good.size() - 15) {
            EXPECT_EQ(data_of(shorter, 0, out, sizeof out), -1) << cut;
        }
    }
    // A zero-length version holds no value at all.
    Bytes emptyVersion = cat({{0x30, static_cast<uint8_t>(good[1] - 1), 0x02, 0x00},
                              Bytes(good.begin() + 5, good.end())});
    // Dropping the version's value byte shortens the content by one, hence good[1] - 1; the copy
    // resumes at offset 5 with the community.
    bad.push_back({"empty version", emptyVersion});

    for (auto &b : bad) {
        // Errors in the header or status must fail every index, even though the bindings
        // themselves are intact.
        for (INT32 index = 0; index < 3; index++) {
            EXPECT_EQ(type_of(b.second, index), -1) << b.first << " " << index;
            EXPECT_EQ(data_of(b.second, index, out, sizeof out), -1) << b.first << " " << index;
        }
    }
    // The last binding is missing once the message ends right after it.
    EXPECT_EQ(type_of(good, 2), -1);
}

TEST(SnmpParser, IndefiniteLengthKeepsThePreviousLength)
{
    // The value's length octet 0x80 takes the name's length (8): four bytes
    // of content then run past the end of the message.
    Bytes m = get_response({{sys_name_oid(), {0x04, 0x80, 'a', 'b', 'c', 'd'}}});
    char out[64];
    // The type comes from the tag alone, so it is still found when the content does not fit; only
    // the data read checks that.
    EXPECT_EQ(type_of(m, 0), 4);
    EXPECT_EQ(data_of(m, 0, out, sizeof out), -1);
    // With eight bytes after the header it parses.
    Bytes fits =
        get_response({{sys_name_oid(), {0x04, 0x80, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}}});
    EXPECT_EQ(data_of(fits, 0, out, sizeof out), 8);
    EXPECT_STREQ(out, "abcdefgh");
}

} // namespace
