/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Initialisation as front ends see it: the version, the client recognised by
// its program name, the translated value lists, and the debug-log trigger.
// Each case runs a copy of the probe client under a chosen program name.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "sane_api/client.h"
#include "sane_api/entry.h"
#include "private_tmp.h"

namespace
{

const std::string kProbe = TAMRIK_BUILD_DIR "/tests/tamrik-client-probe";
const std::string kTrigger = TAMRIK_DEBUG_TRIGGER;

// Every case here meets the debug-log trigger.
::testing::Environment *const kPrivateTmp =
    ::testing::AddGlobalTestEnvironment(new private_tmp::Environment);

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The trigger is a fixed path: a case keeps what a developer may have there
// (in a private /tmp there is nothing to keep).
class TriggerKept : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(kept_.ok()) << "cannot move " << kTrigger << " aside";
    }

  private:
    private_tmp::MovedAside kept_{kTrigger};
};

class Client : public TriggerKept
{
  protected:
    void SetUp() override
    {
        TriggerKept::SetUp();
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/tamrik-client.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr) << pattern;
        dir_ = buf.data();
    }
    void TearDown() override
    {
        if (!dir_.empty())
            run("rm -rf '" + dir_ + "'");
    }

    // Runs the probe as program `name` in `language`, returns its key=value lines.
    std::map<std::string, std::string> client(const std::string &name,
                                              const std::string &language = "de")
    {
        const std::string exe = dir_ + "/" + name;
        run("cp '" + kProbe + "' '" + exe + "'");
        const std::string out = run("LC_ALL=C.UTF-8 LANGUAGE=" + language + " '" + exe + "' '" +
                                    TAMRIK_BUILD_LOCALEDIR + "'");
        std::map<std::string, std::string> kv;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos)
                kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return kv;
    }

    std::string dir_;
};

// The mode names are English for every client in every language.
const std::string kModes = "Color|Gray|Black & White";
const std::string kPaperDe = "Volle Größe|A4 (210 x 297 mm)|Letter (8,5 x 11 Zoll)|"
                             "A5 (148 x 210 mm)|B5 (182 x 257 mm)|4x6 Zoll|Benutzerdefiniert";
const std::string kPaperEn = "Full Size|A4 (210 x 297 mm)|Letter (8.5 x 11 in)|"
                             "A5 (148 x 210 mm)|B5 (182 x 257 mm)|4x6 in|Custom";

TEST_F(Client, RecognisedByProgramName)
{
    const struct {
        const char *program;
        const char *language;
        int simple;
        std::string sources, papers;
    } cases[] = {
        // an ordinary front end: sources and paper sizes translated
        {"tamrik-client-probe", "de", 0, "Flachbett|Automatischer Dokumenteneinzug", kPaperDe},
        {"tamrik-client-probe", "fr", 0, "À plat|Chargeur automatique de documents",
         "Pleine page|A4 (210 x 297 mm)|Lettre (8,5 x 11 po)|A5 (148 x 210 mm)|"
         "B5 (182 x 257 mm)|4x6 po|Personnalisé"},
        // simple-scan style: source names stay English, the paper sizes are translated
        {"simple-scan", "de", 1, "Flatbed|Automatic Document Feeder", kPaperDe},
        {"simple-scan-x", "de", 1, "Flatbed|Automatic Document Feeder", kPaperDe},
        {"wps", "fr", 1, "Flatbed|Automatic Document Feeder",
         "Pleine page|A4 (210 x 297 mm)|Lettre (8,5 x 11 po)|A5 (148 x 210 mm)|"
         "B5 (182 x 257 mm)|4x6 po|Personnalisé"},
        // EFileApp exactly: nothing translated, the feeder is "ADF"
        {"EFileApp", "de", 0, "Flatbed|ADF", kPaperEn},
        {"EFileAppX", "de", 0, "Flachbett|Automatischer Dokumenteneinzug", kPaperDe},
        // "office" anywhere switches translation off; "Office" does not
        {"libreoffice", "de", 0, "Flatbed|Automatic Document Feeder", kPaperEn},
        {"Office", "de", 0, "Flachbett|Automatischer Dokumenteneinzug", kPaperDe},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " in " + c.language);
        auto kv = client(c.program, c.language);
        EXPECT_EQ(kv["status"], "0");
        EXPECT_EQ(kv["version"], "0x01030001");
        EXPECT_EQ(kv["name"], c.program);
        EXPECT_EQ(kv["simple"], std::to_string(c.simple));
        EXPECT_EQ(kv["mode"], kModes);
        EXPECT_EQ(kv["source"], c.sources);
        EXPECT_EQ(kv["paper"], c.papers);
    }
}

TEST_F(Client, LongProgramNameIsCutTo127Characters)
{
    const std::string name(200, 'n');
    auto kv = client(name);
    EXPECT_EQ(kv["name"], name.substr(0, 127));
}

TEST_F(Client, TriggerFileSwitchesTheLogOnAndIsEmptiedFirst)
{
    {
        std::ofstream(kTrigger) << "left over from an earlier run\n";
    }
    auto kv = client("simple-scan");
    ASSERT_EQ(kv["status"], "0");
    const std::string log = read_file(kTrigger);
    const std::string first = log.substr(0, log.find('\n'));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        first, m,
        std::regex(
            R"(INFO: File\[ sane_api/entry\.cpp \], at Line\[ (\d+)( *) \], Pid\[ \d+ \] : Run into sane_init)")))
        << first;
    EXPECT_EQ(m[1].length() + m[2].length(), 5u) << "line number left-justified in five columns";
    EXPECT_EQ(log.find("left over"), std::string::npos);
    for (const char *line : {"***Tamrik SANE Driver***\n", "Current process name: simple-scan\n",
                             "Current process is Simple-Scan style!\n", "Run into Scanner_init\n",
                             "Run into sane_exit\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(log.find("Current process path:/"), std::string::npos) << "no blank after the colon";
}

TEST_F(Client, WithoutTriggerNothingIsWrittenOrCreated)
{
    const std::string exe = dir_ + "/quiet";
    run("cp '" + kProbe + "' '" + exe + "'");
    const std::string all = run("'" + exe + "' 2>&1");
    EXPECT_NE(all.find("status=0\n"), std::string::npos) << "the client ran: " << all;
    EXPECT_EQ(all.find("INFO:"), std::string::npos) << all;
    struct stat st;
    EXPECT_NE(lstat(kTrigger.c_str(), &st), 0) << "the trigger must not be created";
}

TEST_F(Client, TriggerIsNeverFollowedThroughASymbolicLink)
{
    const std::string target = dir_ + "/target";
    {
        std::ofstream(target) << "precious\n";
    }
    ASSERT_EQ(symlink(target.c_str(), kTrigger.c_str()), 0);
    auto kv = client("tamrik-client-probe");
    EXPECT_EQ(kv["status"], "0");
    EXPECT_EQ(read_file(target), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(kTrigger.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A FIFO at the trigger path (anyone who can write to /tmp can put one
// there) must neither hang a front end nor receive its trace: only a
// regular file switches the log on.
TEST_F(Client, TriggerThatIsNoRegularFileIsLeftAlone)
{
    ASSERT_EQ(mkfifo(kTrigger.c_str(), 0666), 0);
    // A reader of the FIFO's own, to see whatever the client writes there.
    const int reader = open(kTrigger.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string exe = dir_ + "/fifo-client";
    run("cp '" + kProbe + "' '" + exe + "'");
    const std::string out = run("timeout 20 '" + exe + "'; echo exit=$?");
    EXPECT_NE(out.find("status=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0\n"), std::string::npos) << out;
    char buf[256];
    const ssize_t got = read(reader, buf, sizeof buf);
    EXPECT_LE(got, 0) << "the client wrote into the FIFO: " << std::string(buf, got > 0 ? got : 0);
    close(reader);
    struct stat st;
    ASSERT_EQ(lstat(kTrigger.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

using Init = TriggerKept;

TEST_F(Init, NullVersionPointerIsFine)
{
    EXPECT_EQ(sane_tamrik_init(nullptr, nullptr), SANE_STATUS_GOOD);
    SANE_Int version = 0;
    EXPECT_EQ(sane_tamrik_init(&version, nullptr), SANE_STATUS_GOOD) << "init may be repeated";
    EXPECT_EQ(version, 0x01030001);
    EXPECT_EQ(SANE_VERSION_MAJOR(version), 1);
    EXPECT_STREQ(TL(nullptr), "") << "a null text shows as empty";
    EXPECT_STREQ(TL("no such text"), "no such text");
    sane_tamrik_exit();
    EXPECT_EQ(mode_list[0], nullptr) << "lists are released at exit";
}

// Each initialisation while the trigger is there opens the log again; the
// last one is closed, and exit closes the log.
TEST_F(Init, RepeatedInitialisationKeepsOneLogOpen)
{
    {
        std::ofstream(kTrigger) << "";
    }
    chmod(kTrigger.c_str(), 0600);
    const auto descriptors = [] {
        int n = 0;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (readdir(d) != nullptr)
                ++n;
            closedir(d);
        }
        return n;
    };
    const int before = descriptors();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(sane_tamrik_init(nullptr, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(descriptors(), before + 1);
    sane_tamrik_exit();
    EXPECT_EQ(descriptors(), before);
    EXPECT_NE(read_file(kTrigger).find("Run into sane_exit"), std::string::npos);
    unlink(kTrigger.c_str());
}

} // namespace
