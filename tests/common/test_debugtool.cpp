#include <gtest/gtest.h>

#include "capture.h"
#include "common/debugtool.h"

namespace
{

class DebugLog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_err_file = g_warn_file = g_info_file = nullptr;
        g_print2std = 0;
    }
    void TearDown() override
    {
        for (FILE *f : owned_)
            fclose(f);
        g_err_file = g_warn_file = g_info_file = nullptr;
        g_print2std = 0;
    }
    FILE *sink()
    {
        owned_.push_back(tmpfile());
        return owned_.back();
    }
    std::vector<FILE *> owned_;
};

TEST_F(DebugLog, WritesNothingAnywhereWithoutSinks)
{
    FdCapture out(stdout), err(stderr);
    __DBG_INFO("a.cpp", 1, "info\n");
    __DBG_WARN("a.cpp", 2, "warn\n");
    __DBG_ERR("a.cpp", 3, "err\n");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(g_info_file, nullptr);
    EXPECT_EQ(g_warn_file, nullptr);
    EXPECT_EQ(g_err_file, nullptr);
}

TEST_F(DebugLog, EachLevelWritesItsPrefixAndMessage)
{
    FILE *e = sink(), *w = sink(), *i = sink();
    px_dbg_start(e, w, i);
    __DBG_INFO("sane_api/entry.cpp", 42, "hello %d\n", 7);
    __DBG_WARN("protocol/scanner.cpp", 12345, "%s", "no newline");
    __DBG_ERR("x.cpp", 123456, "long line number\n");
    EXPECT_EQ(stream_text(i), "INFO: File[ sane_api/entry.cpp ], at Line[ 42    ] : hello 7\n");
    EXPECT_EQ(stream_text(w), "WARN: File[ protocol/scanner.cpp ], at Line[ 12345 ] : no newline");
    EXPECT_EQ(stream_text(e), "ERR : File[ x.cpp ], at Line[ 123456 ] : long line number\n");
}

TEST_F(DebugLog, MacroNamesTheCallerRelativeToTheSourceRoot)
{
    FILE *i = sink();
    px_dbg_start(nullptr, nullptr, i);
    const int line = __LINE__ + 1;
    DBG_INFO("here\n");
    char expected[128];
    snprintf(expected, sizeof expected,
             "INFO: File[ tests/common/test_debugtool.cpp ], at Line[ %-5d ] : here\n", line);
    EXPECT_EQ(stream_text(i), expected);
}

TEST_F(DebugLog, Print2StdAttachesTheStandardStreamFromTheNextCallOn)
{
    g_print2std = 1;
    {
        FdCapture out(stdout);
        __DBG_INFO("a.cpp", 1, "first\n");
        __DBG_INFO("a.cpp", 2, "second\n");
        EXPECT_EQ(out.text(), "INFO: File[ a.cpp ], at Line[ 2     ] : second\n");
    }
    EXPECT_EQ(g_info_file, stdout);
    {
        FdCapture err(stderr);
        __DBG_WARN("a.cpp", 3, "first\n");
        __DBG_WARN("a.cpp", 4, "second\n");
        __DBG_ERR("a.cpp", 5, "first\n");
        __DBG_ERR("a.cpp", 6, "second\n");
        EXPECT_EQ(err.text(), "WARN: File[ a.cpp ], at Line[ 4     ] : second\n"
                              "ERR : File[ a.cpp ], at Line[ 6     ] : second\n");
    }
}

TEST_F(DebugLog, StartSetsOnlyWhatItIsGiven)
{
    FILE *e = sink(), *w = sink(), *i = sink(), *other = sink();
    px_dbg_start(e, w, i);

    px_dbg_start(nullptr, other, other); // null err: ERR and WARN untouched
    EXPECT_EQ(g_err_file, e);
    EXPECT_EQ(g_warn_file, w);
    EXPECT_EQ(g_info_file, other);

    px_dbg_start(other, nullptr, nullptr); // err given: WARN follows, even to null
    EXPECT_EQ(g_err_file, other);
    EXPECT_EQ(g_warn_file, nullptr);
    EXPECT_EQ(g_info_file, other);
}

} // namespace
