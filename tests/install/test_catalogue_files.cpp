/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The files generated from the model catalogue, as the build wrote them: the
// udev rules and the hwdb name every catalogued USB device and nothing else,
// the access they give is the seat user's and the scanner group's (never
// everybody's write access), udev's own hwdb compiler accepts the entries and
// answers libsane_matched for each device, and the manual page and the
// README list every model.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/scanner_description.h"
#include "tests/transport/net/netns.h"

namespace
{

using Ids = std::set<std::pair<int, int>>;

std::string read(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string generated(const char *name)
{
    return read(std::string(TAMRIK_BUILD_DIR) + "/share/" + name);
}

Ids catalogue_ids()
{
    Ids ids;
    for (int i = 0; scanner_description_list[i].productID != 0; ++i)
        ids.insert({scanner_description_list[i].vendorID, scanner_description_list[i].productID});
    return ids;
}

int hex(const std::string &text)
{
    return static_cast<int>(strtol(text.c_str(), nullptr, 16));
}

std::string modalias(int vendor, int product)
{
    char text[80];
    snprintf(text, sizeof text, "usb:v%04Xp%04Xd0100dc00dsc00dp00icFFisc00ip00in01", vendor,
             product);
    return text;
}

TEST(CatalogueFiles, UdevRulesMatchEveryCatalogueDevice)
{
    const std::string rules = generated("60-libsane-tamrik.rules");
    ASSERT_FALSE(rules.empty());
    const std::regex match(
        R"re(^ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", ENV\{libsane_matched\}="yes", GOTO="libsane_tamrik_matched"$)re");
    Ids found;
    int matching_lines = 0;
    for (const std::string &line : lines_of(rules)) {
        std::smatch m;
        if (std::regex_match(line, m, match)) {
            found.insert({hex(m[1]), hex(m[2])});
            ++matching_lines;
        } else {
            EXPECT_EQ(line.find("idVendor"), std::string::npos)
                << "a rule of another form: " << line;
        }
    }
    EXPECT_EQ(found, catalogue_ids());
    EXPECT_EQ(matching_lines, SCANNER_DESCRIPTION_ROWS - 1) << "a device named twice";
}

// The only access granted: group scanner read-write, everybody else read;
// the seat user through uaccess. Removals and other subsystems leave early.
TEST(CatalogueFiles, UdevRulesGiveTheGroupAndTheSeatAccess)
{
    const std::vector<std::string> lines = lines_of(generated("60-libsane-tamrik.rules"));
    std::vector<std::string> modes;
    const std::regex mode(R"re(MODE="([0-7]+)")re");
    for (const std::string &line : lines)
        for (std::sregex_iterator it(line.begin(), line.end(), mode), end; it != end; ++it)
            modes.push_back((*it)[1]);
    EXPECT_EQ(modes, std::vector<std::string>{"0664"});
    for (const std::string &m : modes)
        EXPECT_EQ(strtol(m.c_str(), nullptr, 8) & 0002, 0) << "others may write: " << m;

    auto at = [&](const std::string &text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == text)
                return static_cast<long>(i);
        return -1L;
    };
    const long matched = at("LABEL=\"libsane_tamrik_matched\"");
    const long end = at("LABEL=\"libsane_tamrik_rules_end\"");
    const long access = at("MODE=\"0664\", GROUP=\"scanner\", TAG+=\"uaccess\"");
    ASSERT_GE(matched, 0);
    EXPECT_GT(access, matched);
    EXPECT_GT(end, access);
    EXPECT_EQ(lines.back(), "LABEL=\"libsane_tamrik_rules_end\"");
    for (const char *guard : {"ACTION==\"remove\", GOTO=\"libsane_tamrik_rules_end\"",
                              "SUBSYSTEM!=\"usb\", GOTO=\"libsane_tamrik_rules_end\"",
                              "ENV{DEVTYPE}!=\"usb_device\", GOTO=\"libsane_tamrik_rules_end\""}) {
        const long g = at(guard);
        EXPECT_GE(g, 0) << guard;
        EXPECT_LT(g, matched) << guard;
    }
    // The device list ends by jumping past the access block.
    EXPECT_EQ(lines[static_cast<size_t>(matched) - 2], "GOTO=\"libsane_tamrik_rules_end\"");
}

TEST(CatalogueFiles, HwdbNamesEveryCatalogueDevice)
{
    const std::vector<std::string> lines = lines_of(generated("60-libsane-tamrik.hwdb"));
    const std::regex entry(R"(^usb:v([0-9A-F]{4})p([0-9A-F]{4})\*$)");
    Ids found;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, entry))
            continue;
        found.insert({hex(m[1]), hex(m[2])});
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1], " libsane_matched=yes") << lines[i];
    }
    EXPECT_EQ(found, catalogue_ids());
}

// Runs a command line; its standard output and error, and whether it exited 0.
bool run(const std::string &command, std::string *output)
{
    output->clear();
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// systemd-hwdb compiles the file into a private root and answers every
// catalogued device's modalias; an uncatalogued one of a listed vendor gets
// nothing.
TEST(CatalogueFiles, HwdbCompilesAndAnswersForEveryDevice)
{
    std::string out;
    if (!run("command -v systemd-hwdb", &out))
        GTEST_SKIP() << "systemd-hwdb is not installed";
    netns::TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string hwdb = "systemd-hwdb --root '" + root.path() + "' ";
    ASSERT_TRUE(run("mkdir -p '" + root.path() + "/etc/udev/hwdb.d'", &out)) << out;
    {
        std::ofstream(root.path() + "/etc/udev/hwdb.d/60-libsane-tamrik.hwdb")
            << generated("60-libsane-tamrik.hwdb");
    }
    ASSERT_TRUE(run(hwdb + "update --strict", &out)) << out;
    EXPECT_EQ(out, "") << "the compiler complained";

    for (const auto &[vendor, product] : catalogue_ids()) {
        EXPECT_TRUE(run(hwdb + "query " + modalias(vendor, product), &out));
        EXPECT_EQ(out, "libsane_matched=yes\n") << modalias(vendor, product);
    }
    run(hwdb + "query " + modalias(0xF3E8, 0x0101), &out);
    EXPECT_EQ(out, "");
}

TEST(CatalogueFiles, ManualPageListsEveryModel)
{
    const std::string page = read(std::string(TAMRIK_BUILD_DIR) + "/share/man/sane-tamrik.5");
    ASSERT_FALSE(page.empty());
    for (int i = 0; scanner_description_list[i].productID != 0; ++i) {
        const Scanner_Description &d = scanner_description_list[i];
        char row[96];
        snprintf(row, sizeof row, " %s;%04X:%04X;", d.modelName, d.vendorID, d.productID);
        EXPECT_NE(page.find(row), std::string::npos) << row;
    }
}

// README.md holds the table as the catalogue gives it (to update it, put
// build/share/models.md between the two markers).
TEST(CatalogueFiles, ReadmeHoldsTheModelTable)
{
    const std::string readme = read(std::string(TAMRIK_SOURCE_DIR) + "/README.md");
    const std::string begin = "<!-- models: build/share/models.md -->\n";
    const std::string end = "<!-- end of models -->";
    const size_t from = readme.find(begin);
    ASSERT_NE(from, std::string::npos) << "no model table in README.md";
    const size_t to = readme.find(end, from);
    ASSERT_NE(to, std::string::npos);
    const std::string table = generated("models.md");
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), table);
}

} // namespace
