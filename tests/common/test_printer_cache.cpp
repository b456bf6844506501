/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The printer cache file: which texts are a well-formed file, where the file
// lives, and which files are read, ignored and replaced. Every case works in
// a scratch folder of its own; the user's cache folder is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/printer_cache.h"
#include "tests/transport/net/netns.h"

namespace
{

const char kGood[] = "# a comment\n"
                     "10.77.1.11\t1.3.6.1.4.1.90533.7.1\tTM4010F-SIM-0001\t1700000000\n"
                     "\n"
                     "192.0.2.7\t1.3.6.1.4.1.90417.1.101\t\t0\n";

// Each bad line between two good ones: it is left out with its reason, and
// both good ones are read all the same.
TEST(PrinterCacheText, ABadLineIsLeftOutAndTheOthersAreRead)
{
    const std::string first = "10.77.1.11\t1.3.6.1.4.1.90533.7.1\tSN\t1700000000\n";
    const std::string last = "10.77.1.12\t1.3.6.1.4.1.90417.1.101\t\t0\n";
    const std::string long_oid =
        "1.3.6.1.4.1.90417" + std::string(60, '0') + ".1" + std::string(60, '0'); // 140 characters
    const struct {
        std::string bad; // a line, with its newline
        const char *why; // null: a good line (and then three printers)
    } cases[] = {
        {"# a comment\n", nullptr},
        {"\n", nullptr},
        {"10.77.1.13\t1.3\t" + std::string(31, 'x') + "\t253402300799\n", nullptr},
        {"10.77.1.13 1.3.6.1\tSN\t1\n", "line 2: not four fields"},
        {"10.77.1.13\t1.3\tSN\t1\textra\n", "line 2: not four fields"},
        {"10.77.1.013\t1.3\tSN\t1\n", "line 2: not the address"},
        {"printer.example\t1.3\tSN\t1\n", "not the address"},
        {"255.255.255.255\t1.3\tSN\t1\n", "not the address"},
        {"224.0.0.1\t1.3\tSN\t1\n", "not the address"},
        {"0.0.0.0\t1.3\tSN\t1\n", "not the address"},
        {"10.77.1.13\t\tSN\t1\n", "not an object id"},
        {"10.77.1.13\t.1.3\tSN\t1\n", "not an object id"},
        {"10.77.1.13\t1..3\tSN\t1\n", "not an object id"},
        {"10.77.1.13\t1.3.x\tSN\t1\n", "not an object id"},
        {"10.77.1.13\t" + long_oid + "\tSN\t1\n", "an object id of more than 127 characters"},
        {"10.77.1.13\t1.3\t" + std::string(32, 'x') + "\t1\n", "not a serial"},
        {"10.77.1.13\t1.3\tS\x01N\t1\n", "not a serial"},
        {"10.77.1.13\t1.3\tS\x1b[2KN\t1\n", "not a serial"},
        {"10.77.1.13\t1.3\tSN\r\t1\n", "not a serial"},
        {"10.77.1.13\t1.3\tSN\t-1\n", "not a time"},
        {"10.77.1.13\t1.3\tSN\t\n", "not a time"},
        {"10.77.1.13\t1.3\tSN\t253402300800\n", "not a time"},
        {"10.77.1.13\t1.3\tSN\t1e9\n", "not a time"},
        {"10.77.1.11\t1.3\tdup\t5\n", "line 2: 10.77.1.11 a second time"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bad.substr(0, 80));
        std::vector<RememberedPrinter> printers = {RememberedPrinter()};
        std::string why;
        EXPECT_EQ(TamrikParsePrinterCache(first + c.bad + last, &printers, &why), c.why == nullptr);
        ASSERT_EQ(printers.size(), c.why == nullptr && c.bad[0] == '1' ? 3u : 2u);
        EXPECT_EQ(printers.front().address, "10.77.1.11");
        EXPECT_EQ(printers.front().serial, "SN") << "the first of a repeated address counts";
        EXPECT_EQ(printers.back().address, "10.77.1.12");
        if (c.why != nullptr) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// What is wrong with the file as a whole: the lines it can read, and how
// many it left out.
TEST(PrinterCacheText, TheFileAsAWhole)
{
    const std::string line = "10.77.1.11\t1.3.6.1.4.1.90533.7.1\tSN\t1700000000\n";
    std::string many;
    for (size_t i = 0; i <= kMostRememberedPrinters; ++i)
        many += "10.77." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250) +
                "\t1.3\tS\t1\n";
    const struct {
        std::string text;
        size_t printers;
        const char *why; // null: every line read
    } cases[] = {
        {"", 0, nullptr},
        {"# nothing but a comment\n", 0, nullptr},
        {line, 1, nullptr},
        {line + line.substr(0, line.size() - 3), 1, "line 2: the last line has no end"},
        {"junk\n" + line + "junk\n" + "more junk\n", 1,
         "line 1: not four fields (and 2 more lines left out)"},
        {many, kMostRememberedPrinters, "more than 4096 printers"},
        {std::string(kMostPrinterCacheBytes, '#') + "\n", 0, "bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        std::vector<RememberedPrinter> printers;
        std::string why;
        EXPECT_EQ(TamrikParsePrinterCache(c.text, &printers, &why), c.why == nullptr);
        EXPECT_EQ(printers.size(), c.printers);
        if (c.why != nullptr) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// The writer keeps the reader's rules: a printer whose fields the file
// cannot hold is left out of it (the others are written), and the file it
// writes reads back whole.
TEST(PrinterCacheText, TheWriterLeavesOutWhatTheReaderWouldRefuse)
{
    const std::string long_oid = "1.3.6.1.4.1.90417" + std::string(120, '1'); // 137 characters
    const RememberedPrinter good = TamrikRememberedPrinter("10.77.1.11", "1.3.6.1.4.1.90533.7.1",
                                                           "TM4010F-SIM-0001", 1700000000);
    RememberedPrinter raw_serial = good;
    raw_serial.address = "10.77.1.14";
    raw_serial.serial = "SN\tX";
    const struct {
        RememberedPrinter printer;
        const char *why; // null: it fits
    } cases[] = {
        {good, nullptr},
        {TamrikRememberedPrinter("10.77.1.12", long_oid, "S", 1), "more than 127 characters"},
        {TamrikRememberedPrinter("10.77.1.13", "1.3.6.1.4.1.90417\n7", "S", 1), "not an object id"},
        {raw_serial, "not a serial"},
        {TamrikRememberedPrinter("printer.example", "1.3", "S", 1), "not the address"},
        {TamrikRememberedPrinter("10.77.1.15", "1.3", "S", -5), "not a time"},
        {TamrikRememberedPrinter("10.77.1.11", "1.3", "the same address", 2), nullptr},
    };
    std::vector<RememberedPrinter> all;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printer.address);
        std::string why;
        EXPECT_EQ(TamrikPrinterFitsCache(c.printer, &why), c.why == nullptr);
        if (c.why != nullptr) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
        all.push_back(c.printer);
    }
    std::vector<RememberedPrinter> again;
    std::string why;
    ASSERT_TRUE(TamrikParsePrinterCache(TamrikFormatPrinterCache(all), &again, &why)) << why;
    EXPECT_EQ(again, std::vector<RememberedPrinter>{good}) << "each address once, the first";
}

TEST(PrinterCacheText, WhatIsWrittenReadsBackTheSame)
{
    std::vector<RememberedPrinter> printers;
    ASSERT_TRUE(TamrikParsePrinterCache(kGood, &printers, nullptr));
    ASSERT_EQ(printers.size(), 2u);
    EXPECT_EQ(printers[0].address, "10.77.1.11");
    EXPECT_EQ(printers[0].objectId, "1.3.6.1.4.1.90533.7.1");
    EXPECT_EQ(printers[0].serial, "TM4010F-SIM-0001");
    EXPECT_EQ(printers[0].lastSeen, 1700000000);
    EXPECT_EQ(printers[1].serial, "");

    // A device's serial may hold anything: the file keeps what it can.
    printers.push_back(TamrikRememberedPrinter("10.77.1.12", "1.3.6.1.4.1.2021.5",
                                               "tab\there\nnew line \x7f" + std::string(40, 'z'),
                                               1700000001));
    EXPECT_EQ(printers[2].serial, "tab?here?new line ?" + std::string(12, 'z'));
    std::vector<RememberedPrinter> again;
    std::string why;
    ASSERT_TRUE(TamrikParsePrinterCache(TamrikFormatPrinterCache(printers), &again, &why)) << why;
    EXPECT_EQ(again, printers);
}

TEST(PrinterCachePath, TheUsersCacheFolder)
{
    const char *xdg = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
    const struct {
        const char *xdg, *home; // null: unset
        std::string path;       // empty: the password database's home
    } cases[] = {
        {"/x/cache", "/home/u", "/x/cache/tamrik/printers"},
        {"relative/cache", "/home/u", "/home/u/.cache/tamrik/printers"},
        {"", "/home/u", "/home/u/.cache/tamrik/printers"},
        {nullptr, "/home/u", "/home/u/.cache/tamrik/printers"},
        {nullptr, "relative", ""},
        {nullptr, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        c.xdg ? setenv("XDG_CACHE_HOME", c.xdg, 1) : unsetenv("XDG_CACHE_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        const std::string path = TamrikPrinterCachePath();
        if (!c.path.empty()) {
            EXPECT_EQ(path, c.path);
        } else {
            // From the password database: some home's .cache, or none.
            const std::string tail = "/.cache/tamrik/printers";
            EXPECT_TRUE(path.empty() ||
                        (path[0] == '/' && path.size() > tail.size() &&
                         path.compare(path.size() - tail.size(), tail.size(), tail) == 0))
                << path;
        }
    }
    xdg ? setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1) : unsetenv("XDG_CACHE_HOME");
    home ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// The cache folder of one case: <scratch>/cache/tamrik/printers.
class CacheFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path().empty());
        home_ = scratch_.path() + "/cache";
        folder_ = home_ + "/tamrik";
        path_ = folder_ + "/printers";
    }
    PrinterCacheRead Read(std::vector<RememberedPrinter> *printers, std::string *why)
    {
        return TamrikReadPrinterCache(path_, printers, why);
    }
    // Writes one printer; true when it was done.
    bool Write(std::string *why)
    {
        return TamrikWritePrinterCache(path_, {TamrikRememberedPrinter("10.77.1.5", "1.3", "S", 5)},
                                       why);
    }
    // The file is now a regular file of ours, mode 0600, with what Write
    // wrote, and no temporary file is left beside it.
    void ExpectWritten()
    {
        struct stat st;
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::vector<RememberedPrinter> printers;
        std::string why;
        ASSERT_EQ(Read(&printers, &why), PrinterCacheRead::Read) << why;
        ASSERT_EQ(printers.size(), 1u);
        EXPECT_EQ(printers[0].address, "10.77.1.5");
        EXPECT_TRUE(netns::run("test \"$(ls -A '" + folder_ + "')\" = printers"))
            << "a temporary file was left";
    }

    netns::TempDir scratch_;
    std::string home_, folder_, path_;
};

TEST_F(CacheFile, MissingThenWrittenForTheUserAlone)
{
    std::vector<RememberedPrinter> printers;
    std::string why;
    EXPECT_EQ(Read(&printers, &why), PrinterCacheRead::Missing) << "no folder";
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    EXPECT_EQ(Read(&printers, &why), PrinterCacheRead::Missing) << "no file";
    ASSERT_EQ(rmdir(folder_.c_str()), 0);
    ASSERT_EQ(rmdir(home_.c_str()), 0);

    // Whatever the umask, the folders and the file are the user's alone.
    for (mode_t mask : {0000, 0077, 0277}) {
        SCOPED_TRACE(mask);
        const mode_t before = umask(mask);
        const bool written = Write(&why);
        umask(before);
        ASSERT_TRUE(written) << why;
        ExpectWritten();
        struct stat st;
        ASSERT_EQ(stat(folder_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // The folder above is made when missing, but nothing above it.
    netns::run("rm -rf '" + home_ + "'");
    const std::string deeper = scratch_.path() + "/none/cache/tamrik/printers";
    EXPECT_FALSE(TamrikWritePrinterCache(deeper, {}, &why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

// What may lie at the file's name instead of a file of the user's: each is
// ignored when read, and a write replaces it by a file of the user's without
// writing through it.
TEST_F(CacheFile, WhatIsNotTheUsersFileIsIgnoredAndReplaced)
{
    const std::string outside = scratch_.path() + "/outside";
    const std::string good =
        TamrikFormatPrinterCache({TamrikRememberedPrinter("10.77.9.9", "1.3", "X", 9)});
    const struct {
        const char *what;
        bool needs_root;
        std::function<void(const std::string &path)> make;
        const char *why;
        bool replaced; // false: the write fails and the thing stays
    } cases[] = {
        {"another user's file", true,
         [&](const std::string &p) {
             write_file(p, good);
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         },
         "owned by another user", true},
        {"a symbolic link to a good file", false,
         [&](const std::string &p) {
             write_file(outside, good);
             ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0);
         },
         "a symbolic link", true},
        {"a dangling symbolic link", false,
         [&](const std::string &p) {
             ASSERT_EQ(symlink((outside + "-none").c_str(), p.c_str()), 0);
         },
         "a symbolic link", true},
        {"a FIFO", false, [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "not a regular file", true},
        {"a file too large", false,
         [](const std::string &p) { write_file(p, std::string(kMostPrinterCacheBytes + 1, '#')); },
         "bytes", true},
        {"a folder", false, [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         "not a regular file", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue;
        netns::run("rm -rf '" + home_ + "' '" + outside + "'");
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        c.make(path_);
        std::vector<RememberedPrinter> printers;
        std::string why;
        EXPECT_EQ(Read(&printers, &why), PrinterCacheRead::Ignored);
        EXPECT_TRUE(printers.empty());
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(Write(&why), c.replaced) << why;
        if (c.replaced)
            ExpectWritten();
        if (std::string(c.what).find("symbolic link to") != std::string::npos) {
            EXPECT_EQ(read_file(outside), good) << "written through the link";
        }
    }
}

// A file of the user's with lines the reader cannot take (an object id too
// long for it, written by an older backend; a line cut short) is read but
// for those lines, and says which.
TEST_F(CacheFile, AFileWithBadLinesIsReadButForThem)
{
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    write_file(path_, "10.77.1.11\t1.3.6.1.4.1.90533.7.1\tSN-1\t1700000000\n"
                      "10.77.1.12\t1.3.6.1.4.1.90417" +
                          std::string(120, '1') +
                          "\tSN-2\t1700000000\n"
                          "10.77.1.13\t1.3.6.1.4.1.90417.1.101\tSN-3\t1700000000\n"
                          "10.77.1.14\t1.3");
    std::vector<RememberedPrinter> printers;
    std::string why;
    EXPECT_EQ(Read(&printers, &why), PrinterCacheRead::Partly);
    ASSERT_EQ(printers.size(), 2u);
    EXPECT_EQ(printers[0].serial, "SN-1");
    EXPECT_EQ(printers[1].serial, "SN-3");
    EXPECT_NE(why.find(path_ + ": line 2: an object id of more than 127 characters (and 1 more "
                               "line left out)"),
              std::string::npos)
        << why;
}

// A folder that is not the user's own, or that others may write, is not
// used at all: nobody else may put a file there for the user to read.
TEST_F(CacheFile, AFolderThatIsNotTheUsersOwnIsNotUsed)
{
    const std::string elsewhere = scratch_.path() + "/elsewhere";
    const struct {
        const char *what;
        bool needs_root;
        std::function<void()> make;
    } cases[] = {
        {"a symbolic link", false,
         [&] {
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), folder_.c_str()), 0);
         }},
        {"writable by all", false,
         [&] {
             ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
             ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
         }},
        {"another user's", true,
         [&] {
             ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
             ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue;
        netns::run("rm -rf '" + home_ + "' '" + elsewhere + "'");
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        c.make();
        std::vector<RememberedPrinter> printers;
        std::string why;
        EXPECT_EQ(Read(&printers, &why), PrinterCacheRead::Ignored);
        EXPECT_FALSE(Write(&why));
        EXPECT_NE(why.find(folder_), std::string::npos) << why;
        EXPECT_FALSE(netns::run("test -e '" + elsewhere + "/printers'")) << "written elsewhere";
    }
}

} // namespace
