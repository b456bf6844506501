/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The text dumps of messages and raw bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/snmp_lite.h"
#include "tests/transport/net/ber.h"

namespace
{

// Runs the two text dumps, the item tree of SNMPPrintPacket and the hex lines of SNMPPrintBuffer,
// and compares them with exact text. The helpers packet and buffer size the output with
// SNMPPrintOutputSize, require that nothing was truncated and return the text. packet also keeps
// one '#' beyond that capacity to catch an overrun, and requires the returned length to match the
// terminated text. The last test drives nesting to its limit, where indentation makes the text far
// larger than the input.
std::string packet(Bytes data)
{
    std::vector<char> out(SNMPPrintOutputSize(static_cast<INT32>(data.size())) + 1, '#');
    INT32 n = SNMPPrintPacket(out.data(), data.data(), static_cast<INT32>(data.size()));
    EXPECT_FALSE(SNMPPrintTruncated());
    EXPECT_EQ(out.back(), '#');
    std::string s(out.data());
    EXPECT_EQ(static_cast<size_t>(n), s.size());
    return s;
}

std::string buffer(Bytes data)
{
    std::vector<char> out(SNMPPrintOutputSize(static_cast<INT32>(data.size())) + 1, '#');
    INT32 n = SNMPPrintBuffer(out.data(), data.data(), static_cast<INT32>(data.size()));
    EXPECT_FALSE(SNMPPrintTruncated());
    // The text is taken by the returned length, and the terminator is then checked at exactly that
    // place.
    std::string s(out.data(), static_cast<size_t>(n));
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return s;
}

// Each line is 60 characters whatever it holds: 40 of hex, 2 spaces, 17 of text with its middle
// gap, and the newline. A short line is padded to keep the columns: one byte leaves 38 spaces
// after its two digits and 16 after its character.
TEST(SnmpDump, HexDumpLines)
{
    Bytes letters;
    for (uint8_t c = 'A'; c <= 'P'; c++)
        letters.push_back(c);
    EXPECT_EQ(buffer(letters), "4142 4344 4546 4748  494A 4B4C 4D4E 4F50  ABCDEFGH IJKLMNOP\n");

    Bytes seventeen = letters;
    seventeen.push_back(0x7F);
    const std::string two = buffer(seventeen);
    EXPECT_EQ(two.substr(two.find('\n') + 1),
              "7F" + std::string(38, ' ') + "  ." + std::string(16, ' ') + "\n");
    EXPECT_EQ(two.size(), 2 * 60u);

    // Only 0x20 to 0x7E appear as themselves in the text column; other bytes become a dot.
    EXPECT_EQ(buffer({0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 'a'}),
              "001F 207E 7F80 FF61" + std::string(21, ' ') + "  .. ~...a" + std::string(9, ' ') +
                  "\n");

    char untouched[4] = "abc";
    UINT8 none[1] = {0};
    // Empty input returns 0 without storing even a terminator, so the output must not be read as a
    // string unless it held one before.
    EXPECT_EQ(SNMPPrintBuffer(untouched, none, 0), 0);
    EXPECT_EQ(SNMPPrintPacket(untouched, none, 0), 0);
    EXPECT_STREQ(untouched, "abc");
}

// Numbers show their length, the value in hex with at least two digits, and the signed value, so
// FF prints as 0xffffffff and -1. A null's length is ignored: after 05 02 the next two bytes start
// a new item. Content that passes the end of its level or of the input is shown as far as the
// input goes, and a lone tag byte at the end is dropped.
TEST(SnmpDump, ItemTree)
{
    struct Case {
        const char *what;
        Bytes data;
        std::string text;
    } cases[] = {
        {"sequence of two",
         {0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x41},
         "Sequence {\n  Integer (1) = 0x05 = 5\n  String = \"A\"\n}\n"},
        {"negative integer", {0x02, 0x01, 0xFF}, "Integer (1) = 0xffffffff = -1\n"},
        {"empty numbers print 0",
         {0x02, 0x01, 0x07, 0x43, 0x00},
         "Integer (1) = 0x07 = 7\nTimeTicks (0) = 0x00 = 0\n"},
        {"counter and gauge",
         {0x41, 0x02, 0x01, 0x00, 0x42, 0x01, 0x10},
         "Counter (2) = 0x100 = 256\nGauge (1) = 0x10 = 16\n"},
        {"object id", ber(0x06, sys_name_oid()), "ObjectID = 8 1.3.6.1.2.1.1.5.0\n"},
        {"empty object id", {0x06, 0x00}, "ObjectID = 0\n"},
        {"null skips nothing", {0x05, 0x02, 0x02, 0x01, 0x03}, "null\nInteger (1) = 0x03 = 3\n"},
        {"empty sequence", {0x30, 0x00, 0x05, 0x00}, "Sequence {\n}\nnull\n"},
        {"pdu names",
         {0xA0, 0x00, 0xA1, 0x00, 0xA2, 0x00, 0xA3, 0x00, 0xA4, 0x00},
         "Get-Request {\n}\nGet-Next-Request {\n}\nGet-Response {\n}\nSet-Request {\n}\n"
         "Trap {\n}\n"},
        {"unknown type as hex",
         {0x30, 0x05, 0x40, 0x03, 0x0A, 0x4D, 0x01},
         "Sequence {\n  0x40 (3)\n    0A4D 01                                   .M.              "
         "\n}\n"},
        {"item running past its level closes it",
         {0x30, 0x03, 0x04, 0x05, 'a', 'b', 'c', 'd', 'e', 0x05, 0x00},
         "Sequence {\n  String = \"abcde\"\n}\nnull\n"},
        {"content cut by the end of the input", {0x04, 0x09, 'a', 'b'}, "String = \"ab\"\n"},
        {"header cut by the end of the input", {0x05, 0x00, 0x30}, "null\n"},
        // Lengths from 2^31 up print as signed numbers, like every length.
        {"long length of a number",
         {0x02, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x07},
         "Integer (-1) = 0x07 = 7\n"},
        {"long length of an object id",
         {0x06, 0x84, 0x80, 0x00, 0x00, 0x00, 0x2B},
         "ObjectID = -2147483648 1.3\n"},
        {"long length of an unknown item", {0x40, 0x84, 0xFF, 0xFF, 0xFF, 0xFE}, "0x40 (-2)\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(packet(c.data), c.text) << c.what;
}

// The id 300 is the only two-byte number here. All the lengths end at the same last byte, so the
// four levels close together after the null; a wrong length from the encoder would move a brace.
TEST(SnmpDump, RequestOfTheEncoder)
{
    char oid[] = "1.3.6.1.2.1.1.5.0";
    UINT8 m[64];
    INT32 n = SNMPBuildGetRequest(m, oid, 300);
    EXPECT_EQ(packet(Bytes(m, m + n)), "Sequence {\n"
                                       "  Integer (1) = 0x00 = 0\n"
                                       "  String = \"rdcomm\"\n"
                                       "  Get-Request {\n"
                                       "    Integer (2) = 0x12c = 300\n"
                                       "    Integer (1) = 0x00 = 0\n"
                                       "    Integer (1) = 0x00 = 0\n"
                                       "    Sequence {\n"
                                       "      Sequence {\n"
                                       "        ObjectID = 8 1.3.6.1.2.1.1.5.0\n"
                                       "        null\n"
                                       "      }\n"
                                       "    }\n"
                                       "  }\n"
                                       "}\n");
}

// Deeper than the 255 open levels: the rest is shown as bytes, and the text
// stays within the capacity for the input.
TEST(SnmpDump, NestingBeyondTheStackStaysBounded)
{
    Bytes deep;
    // Each header claims 65535 bytes, more than the whole input, so no level is closed by its
    // length before the data ends.
    for (int i = 0; i < 300; i++)
        deep.insert(deep.end(), {0x30, 0x82, 0xFF, 0xFF});
    for (int i = 0; i < 200; i++)
        deep.insert(deep.end(), {0x05, 0x00});
    const std::string text = packet(deep);
    EXPECT_NE(text.find(std::string(508, ' ') + "Sequence {\n"), std::string::npos);
    // Levels indent by two, so the 255th stands at 254 * 2 = 508 spaces. The search above would
    // also match a deeper line, which is why 510 spaces before a sequence must be absent.
    EXPECT_EQ(text.find(std::string(510, ' ') + "Sequence {\n"), std::string::npos);
    // The 256th header is still named, but by tag and length like an unknown type, and opens no
    // level.
    EXPECT_NE(text.find(std::string(510, ' ') + "0x30 (65535)\n"), std::string::npos);

    // The worst case per input byte: empty items at the deepest level.
    Bytes worst;
    // One level stays free, so each empty item below can still open and close there. Its two bytes
    // become two lines indented by 508: 508 + 19 for "Get-Next-Request {" and 508 + 2 for the
    // brace, 1037 characters with the newlines.
    for (int i = 0; i < 254; i++)
        worst.insert(worst.end(), {0x30, 0x82, 0xFF, 0xFF});
    for (int i = 0; i < 2000; i++)
        worst.insert(worst.end(), {0xA1, 0x00});
    // The length 0x7F makes a number claim the 127 bytes after it, so one item takes in many of
    // the following pairs.
    for (int i = 0; i < 2000; i++)
        worst.insert(worst.end(), {0x43, 0x7F});
    const std::string big = packet(worst);
    // Strictly less, because the capacity must also hold the terminator.
    EXPECT_LT(big.size(), SNMPPrintOutputSize(static_cast<INT32>(worst.size())));
}

} // namespace
