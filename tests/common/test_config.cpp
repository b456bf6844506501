/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// tamrik.conf: which file is read, how its lines are read (and the bad ones
// reported and skipped), and how the driver hands the settings on when it
// starts: the community to the SNMP codec, the device lines to the listings.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "common/config.h"
#include "common/debugtool.h"
#include "common/snmp_lite.h"
#include "driver/registry.h"
#include "tests/transport/net/netns.h"

namespace
{

using Devices = std::vector<std::string>;

// The community that a request built now carries.
std::string sent_community()
{
    char oid[] = "1.3.6.1.2.1.1.5.0";
    UINT8 m[1024];
    SNMPBuildGetRequest(m, oid, 0);
    // 30 L 02 01 00 04 L community; either length may take the long form
    const size_t at = m[1] & 0x80 ? 2 + (m[1] & 0x7F) : 2;
    const size_t len = m[at + 4] & 0x80 ? m[at + 5] : m[at + 4];
    const size_t from = m[at + 4] & 0x80 ? at + 6 : at + 5;
    return std::string(reinterpret_cast<char *>(m + from), len);
}

// What the debug log receives meanwhile.
class LogCapture
{
  public:
    LogCapture() : file_(tmpfile())
    {
        px_dbg_start(nullptr, nullptr, file_);
    }
    ~LogCapture()
    {
        g_info_file = nullptr;
        fclose(file_);
    }
    std::string text()
    {
        return stream_text(file_);
    }

  private:
    FILE *file_;
};

class Config : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        unsetenv("SANE_CONFIG_DIR");
        SNMPSetCommunity(SNMP_DEFAULT_COMMUNITY);
        tamrik::SetConfiguredDevices({});
    }
    std::string folder(const std::string &name, const std::string &content)
    {
        const std::string d = dir_.path() + "/" + name;
        mkdir(d.c_str(), 0700);
        std::ofstream(d + "/tamrik.conf") << content;
        return d;
    }
    static TamrikSettings read_from(const char *configDir)
    {
        if (configDir != nullptr)
            setenv("SANE_CONFIG_DIR", configDir, 1);
        else
            unsetenv("SANE_CONFIG_DIR");
        return TamrikReadSettings();
    }
    netns::TempDir dir_;
};

TEST_F(Config, TheFirstFileFoundIsRead)
{
    const std::string a = folder("a", "# comment\ncommunity first\ndevice socket://10.77.5.1\n");
    const std::string b = folder("b", "community second\n");
    const std::string commented = folder("c", "#community hidden\n\n   # community no\n");
    const std::string tabs = folder("e", "\tcommunity\t  pub lic \r\n");
    mkdir((dir_.path() + "/f").c_str(), 0700);
    mkdir((dir_.path() + "/f/tamrik.conf").c_str(), 0700); // unreadable as a file
    const std::string empty = dir_.path() + "/none";

    const struct {
        std::string dirs;
        std::string community; // empty: none set
        Devices devices;
    } cases[] = {
        {a, "first", {"10.77.5.1"}},
        {b + ":" + a, "second", {}},
        {empty + ":" + a, "first", {"10.77.5.1"}},
        {":" + b + ":", "second", {}},
        {commented, "", {}},
        {commented + ":" + b, "", {}}, // the first file found is the one used
        {tabs, "pub lic", {}},
        {dir_.path() + "/f", "", {}},
        {empty, "", {}},
        {"", "", {}},
    };
    for (const auto &c : cases) {
        const TamrikSettings s = read_from(c.dirs.c_str());
        EXPECT_EQ(s.community, c.community) << c.dirs;
        EXPECT_EQ(s.devices, c.devices) << c.dirs;
    }
    EXPECT_EQ(read_from(nullptr).community, "");

    setenv("SANE_CONFIG_DIR", (empty + ":" + b).c_str(), 1);
    EXPECT_EQ(TamrikConfigPath(), b + "/tamrik.conf");
}

// A tamrik.conf that is no regular file, or too large to be one written by
// hand, is reported and passed over: a FIFO would hang every listing, a
// device feed it without end. The next folder's file is read instead.
TEST_F(Config, OnlyARegularFileWithinTheBoundIsRead)
{
    const std::string fallback = folder("fallback", "community fallback\n");
    const auto at = [&](const std::string &name) {
        const std::string d = dir_.path() + "/" + name;
        mkdir(d.c_str(), 0700);
        return d;
    };
    const auto padded = [](size_t size) {
        const std::string last = "community last\n";
        return std::string(size - last.size() - 1, '#') + "\n" + last;
    };
    const struct {
        const char *what;
        std::function<void(const std::string &file)> make;
        std::string community;
        std::string report; // empty: nothing reported
    } cases[] = {
        {"a FIFO", [](const std::string &f) { mkfifo(f.c_str(), 0600); }, "fallback",
         "tamrik.conf: not a regular file; not read"},
        {"a link to a FIFO",
         [](const std::string &f) {
             mkfifo((f + ".fifo").c_str(), 0600);
             symlink((f + ".fifo").c_str(), f.c_str());
         },
         "fallback", "tamrik.conf: not a regular file; not read"},
        {"a device", [](const std::string &f) { symlink("/dev/zero", f.c_str()); }, "fallback",
         "tamrik.conf: not a regular file; not read"},
        {"a folder", [](const std::string &f) { mkdir(f.c_str(), 0700); }, "fallback",
         "tamrik.conf: not a regular file; not read"},
        {"one byte too large",
         [&](const std::string &f) { std::ofstream(f) << padded(kMostConfigBytes + 1); },
         "fallback",
         "tamrik.conf: more than " + std::to_string(kMostConfigBytes) + " bytes; not read"},
        {"as large as may be",
         [&](const std::string &f) { std::ofstream(f) << padded(kMostConfigBytes); }, "last", ""},
        {"a link to a regular file",
         [&](const std::string &f) { symlink((fallback + "/tamrik.conf").c_str(), f.c_str()); },
         "fallback", ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = at("case" + std::to_string(n++));
        c.make(d + "/tamrik.conf");
        LogCapture log;
        EXPECT_EQ(read_from((d + ":" + fallback).c_str()).community, c.community);
        if (c.report.empty()) {
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_NE(log.text().find(d + "/" + c.report), std::string::npos) << log.text();
        }
        EXPECT_EQ(TamrikConfigPath(), (c.report.empty() ? d : fallback) + "/tamrik.conf");
    }
}

// Lines that are read, and lines that are reported (with the source and the
// line number) and skipped.
TEST_F(Config, LinesAreReadOrReportedAndSkipped)
{
    const std::string longest(255, 'c');
    const struct {
        const char *what;
        std::string text;
        std::string community;
        Devices devices;
        std::string report; // a part of the log; empty: nothing reported
    } cases[] = {
        {"device lines in order",
         "device socket://10.77.5.1\ndevice socket://198.18.0.7\n",
         "",
         {"10.77.5.1", "198.18.0.7"},
         ""},
        {"blanks, tabs, CR and no final newline",
         "  device\t socket://10.77.5.1 \r\n\tcommunity x",
         "x",
         {"10.77.5.1"},
         ""},
        {"loopback is one host too", "device socket://127.0.0.1\n", "", {"127.0.0.1"}, ""},
        {"comments", "# device socket://10.77.5.1\n   #community c\n", "", {}, ""},
        {"the longest community", "community " + longest + "\n", longest, {}, ""},
        {"a repeated device",
         "device socket://10.77.5.1\n\ndevice socket://10.77.5.1\n",
         "",
         {"10.77.5.1"},
         "f:3: device 'socket://10.77.5.1' is named on line 1 already; line skipped\n"},
        {"a second community",
         "community first\ncommunity later\n",
         "first",
         {},
         "f:2: the community is set on line 1 already; line skipped\n"},
        {"a bad community does not count",
         "community\ncommunity good\n",
         "good",
         {},
         "f:1: community without a value; line skipped\n"},
        {"a long community is not logged",
         "community " + std::string(256, 's') + "\ncommunity ok\n",
         "ok",
         {},
         "f:1: community of 256 characters (at most 255); line skipped\n"},
        {"an unknown key",
         "devices socket://10.77.5.1\n",
         "",
         {},
         "f:1: unknown key 'devices'; line skipped\n"},
        {"a key in capitals",
         "Device socket://10.77.5.1\n",
         "",
         {},
         "f:1: unknown key 'Device'; line skipped\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const TamrikSettings s = TamrikParseSettings(c.text, "f");
        EXPECT_EQ(s.community, c.community);
        EXPECT_EQ(s.devices, c.devices);
        const std::string text = log.text();
        if (c.report.empty())
            EXPECT_EQ(text.find("line skipped"), std::string::npos) << text;
        else
            EXPECT_NE(text.find(c.report), std::string::npos) << text;
        EXPECT_EQ(text.find(std::string(256, 's')), std::string::npos) << "community in the log";
    }
}

// What a device line may name: socket:// and the dotted IPv4 address of one
// host. Whatever else it names is reported and skipped, wherever the line
// stands, and the other lines are read as they would be without it.
TEST_F(Config, BadDeviceLinesAreSkippedWithoutChangingTheRest)
{
    const struct {
        const char *value;
        const char *why;
    } bad[] = {
        {"socket://printer.example", "does not name a dotted IPv4 address"},
        {"socket://10.77.5", "does not name a dotted IPv4 address"},
        {"socket://010.77.5.1", "does not name a dotted IPv4 address"},
        {"socket://10.77.5.1:161", "does not name a dotted IPv4 address"},
        {"socket://10.77.5.1/", "does not name a dotted IPv4 address"},
        {"socket://10.77.5.1 office", "does not name a dotted IPv4 address"},
        {"socket://", "does not name a dotted IPv4 address"},
        {"socket://::1", "does not name a dotted IPv4 address"},
        {"socket://255.255.255.255", "is not the address of one host"},
        {"socket://0.0.0.0", "is not the address of one host"},
        {"socket://224.0.0.1", "is not the address of one host"},
        {"socket://240.1.2.3", "is not the address of one host"},
        {"usb://F2D6:3004:TM4010F-SIM-0001", "is not socket://ADDRESS"},
        {"SOCKET://10.77.5.1", "is not socket://ADDRESS"},
        {"10.77.5.1", "is not socket://ADDRESS"},
        {"", "is not socket://ADDRESS"},
        {"\x01\xff garbage", "is not socket://ADDRESS"},
    };
    const std::vector<std::string> good = {"community site", "device socket://10.77.5.1",
                                           "device socket://10.77.6.2"};
    for (const auto &b : bad) {
        for (size_t at = 0; at <= good.size(); ++at) {
            SCOPED_TRACE(std::string("'") + b.value + "' as line " + std::to_string(at + 1));
            std::string text;
            for (size_t i = 0; i <= good.size(); ++i) {
                if (i == at)
                    text += std::string("device ") + b.value + "\n";
                if (i < good.size())
                    text += good[i] + "\n";
            }
            LogCapture log;
            const TamrikSettings s = TamrikParseSettings(text, "/etc/sane.d/tamrik.conf");
            EXPECT_EQ(s.community, "site");
            EXPECT_EQ(s.devices, (Devices{"10.77.5.1", "10.77.6.2"}));
            const std::string want = "/etc/sane.d/tamrik.conf:" + std::to_string(at + 1) + ": " +
                                     "device '" + b.value + "' " + b.why;
            EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
        }
    }
}

// Drv_init reads the file in use each time: the community goes to the codec
// (the default when the file sets none), the device lines to the listings.
TEST_F(Config, TheDriverHandsTheSettingsOn)
{
    const std::string site =
        folder("site", "community site-comm\ndevice socket://10.77.5.1\ndevice junk\n");
    const std::string plain = folder("plain", "device socket://10.77.6.2\n");
    const struct {
        std::string dirs;
        std::string community;
        Devices devices;
    } cases[] = {
        {site, "site-comm", {"10.77.5.1"}},
        {plain, "rdcomm", {"10.77.6.2"}},
        {site, "site-comm", {"10.77.5.1"}},
        {dir_.path() + "/none", "rdcomm", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dirs);
        setenv("SANE_CONFIG_DIR", c.dirs.c_str(), 1);
        ASSERT_EQ(Drv_init(nullptr), SCAN_STATUS_GOOD);
        EXPECT_EQ(SNMPCommunity(), c.community);
        EXPECT_EQ(sent_community(), c.community);
        EXPECT_EQ(tamrik::ConfiguredDevices(), c.devices);
    }
}

// The codec sends the community it is handed, and refuses one it cannot.
TEST_F(Config, TheCodecTakesTheCommunityItIsHanded)
{
    EXPECT_EQ(sent_community(), "rdcomm");
    const struct {
        std::string community;
        bool taken;
        std::string sent;
    } cases[] = {
        {"public", true, "public"},
        {"", false, "public"},
        {std::string(256, 'x'), false, "public"},
        {std::string(255, 'c'), true, std::string(255, 'c')},
        {"rdcomm", true, "rdcomm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.community.size());
        EXPECT_EQ(SNMPSetCommunity(c.community), c.taken);
        EXPECT_EQ(SNMPCommunity(), c.sent);
        EXPECT_EQ(sent_community(), c.sent);
    }
}

// The community of 255 characters takes the long length form in the request.
TEST_F(Config, LongestCommunityIsEncoded)
{
    const std::string name(255, 'c');
    ASSERT_TRUE(SNMPSetCommunity(name));
    char oid[] = "1.3.6.1.2.1.1.5.0";
    UINT8 m[1024];
    const INT32 n = SNMPBuildGetRequest(m, oid, 0);
    // two more length bytes for the message, one more for the community
    ASSERT_EQ(n, 40 - 6 + 255 + 2 + 1);
    EXPECT_EQ(m[0], 0x30);
    EXPECT_EQ(m[1], 0x82);
    EXPECT_EQ((m[2] << 8 | m[3]), n - 4);
    EXPECT_EQ(m[7], 0x04);
    EXPECT_EQ(m[8], 0x81);
    EXPECT_EQ(m[9], 255);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m + 10), 255), name);
}

} // namespace
