// tamrik.conf lookup and the community setting.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/config.h"
#include "common/snmp_lite.h"
#include "net/netns.h"

namespace
{

// Writes small config files into a temporary folder, points SANE_CONFIG_DIR at them and checks
// which community ends up in a built SNMP request. The setting is read back from the encoded
// bytes, so lookup, parsing and encoding are tested together. Environment and loaded community are
// shared by the whole process, so each change of the variable needs a reload before the next
// request, and teardown resets both.
class Config : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // Unset before the reload, or the reload would still look in this test's folder.
        unsetenv("SANE_CONFIG_DIR");
        SNMPReloadCommunity();
    }
    std::string folder(const std::string &name, const std::string &content)
    {
        const std::string d = dir_.path() + "/" + name;
        mkdir(d.c_str(), 0700);
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is returned.
        std::ofstream(d + "/tamrik.conf") << content;
        return d;
    }
    // The community that a request built now carries.
    std::string sent_community(const char *configDir)
    {
        if (configDir != nullptr)
            setenv("SANE_CONFIG_DIR", configDir, 1);
        else
            unsetenv("SANE_CONFIG_DIR");
        SNMPReloadCommunity();
        char oid[] = "1.3.6.1.2.1.1.5.0";
        UINT8 m[1024];
        SNMPBuildGetRequest(m, oid, 0);
        // 30 L 02 01 00 04 L community (short forms)
        const size_t at = m[1] & 0x80 ? 3 + (m[1] & 0x7F) : 2;
        // Short form: at = 2, length in m[6]. With m[1] = 0x82, at = 5 and the length is m[9],
        // just past the 0x81 in m[8]; the long branch thus presumes a long-form community length
        // too.
        const size_t len = m[at + 4];
        return std::string(reinterpret_cast<char *>(m + at + 5), len);
    }
    netns::TempDir dir_;
};

TEST_F(Config, CommunityComesFromTheFirstFileFound)
{
    const std::string a = folder("a", "# comment\ncommunity first\ncommunity later\n");
    const std::string b = folder("b", "community second\n");
    const std::string commented = folder("c", "#community hidden\n\n   # community no\n");
    // One character more than the longest community accepted, so the default is expected.
    const std::string longer = folder("d", "community " + std::string(256, 'x') + "\n");
    // Outer blanks and the carriage return go, the inner space stays.
    const std::string tabs = folder("e", "\tcommunity\t  pub lic \r\n");
    mkdir((dir_.path() + "/f").c_str(), 0700);
    mkdir((dir_.path() + "/f/tamrik.conf").c_str(), 0700); // unreadable as a file
    const std::string empty = dir_.path() + "/none";

    const struct {
        std::string dirs;
        std::string community;
    } cases[] = {
        {a, "first"},
        {b + ":" + a, "second"},
        {empty + ":" + a, "first"},
        {":" + b + ":", "second"},
        {commented, "rdcomm"},
        {commented + ":" + b, "rdcomm"}, // the first file found is the one used
        {longer, "rdcomm"},
        {tabs, "pub lic"},
        {dir_.path() + "/f", "rdcomm"},
        {empty, "rdcomm"},
        {"", "rdcomm"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sent_community(c.dirs.c_str()), c.community) << c.dirs;
    // Null unsets the variable, unlike the empty string above.
    EXPECT_EQ(sent_community(nullptr), "rdcomm");

    setenv("SANE_CONFIG_DIR", (empty + ":" + b).c_str(), 1);
    EXPECT_EQ(TamrikConfigPath(), b + "/tamrik.conf");
    std::string v;
    EXPECT_FALSE(TamrikConfigValue("nothing", v));
}

// The community of 255 characters takes the long length form in the request.
TEST_F(Config, LongestCommunityIsEncoded)
{
    const std::string name(255, 'c');
    // Leaves the long community loaded for the request built below.
    EXPECT_EQ(sent_community(folder("long", "community " + name + "\n").c_str()), name);
    char oid[] = "1.3.6.1.2.1.1.5.0";
    UINT8 m[1024];
    const INT32 n = SNMPBuildGetRequest(m, oid, 0);
    // two more length bytes for the message, one more for the community
    ASSERT_EQ(n, 40 - 6 + 255 + 2 + 1);
    EXPECT_EQ(m[0], 0x30);
    EXPECT_EQ(m[1], 0x82);
    // 292 - 4 header bytes = 288, stored as 0x01 0x20.
    EXPECT_EQ((m[2] << 8 | m[3]), n - 4);
    EXPECT_EQ(m[7], 0x04);
    EXPECT_EQ(m[8], 0x81);
    EXPECT_EQ(m[9], 255);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m + 10), 255), name);
}

} // namespace
