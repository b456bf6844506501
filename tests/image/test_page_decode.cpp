/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <jpeglib.h>

#include "capture.h"
#include "common/debugtool.h"
#include "image/page_decode.h"
#include "jpeg_fixture.h"

namespace
{

// Checks the decoding of a JPEG file into the raw image held by a scanner handle. Source pixels
// are encoded and written to a file of the test's own, which the fixture's decode() reads with
// stderr captured. The tests then look at the status, the image left in the handle, the captured
// library messages and the trace log. The log goes through the global g_info_file, which a test
// points at a temporary file for the call and then puts back. Neither side of the image is a
// multiple of 8, so the last JPEG blocks of rows and columns are only partly used.
constexpr unsigned int kW = 37, kH = 23;

// Left half red, right half blue in colour; a horizontal ramp in gray.
std::vector<uint8_t> pixels(int components)
{
    std::vector<uint8_t> p(size_t(kW) * kH * components);
    for (unsigned int y = 0; y < kH; ++y)
        for (unsigned int x = 0; x < kW; ++x) {
            uint8_t *px = &p[(size_t(y) * kW + x) * components];
            if (components == 1) {
                // The ramp spans the full range: x = 0 gives 0, x = 18 gives 127 and x = 36 gives
                // 255.
                px[0] = uint8_t(x * 255 / (kW - 1));
            } else {
                px[0] = x < kW / 2 ? 230 : 20;
                px[1] = 30;
                px[2] = x < kW / 2 ? 20 : 230;
            }
        }
    return p;
}

// Counts directory entries, so "." and ".." and the descriptor opendir() itself holds are
// included. The number means something only when compared with another call's.
int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

class PageDecode : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        // The process id and the test name keep tests running at the same time from sharing a
        // file.
        path_ = std::string(tmp ? tmp : "/tmp") + "/page_decode_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jpg";
        memset(&handle_, 0, sizeof handle_);
        // What a previous page left: must survive a failed decode.
        handle_.src_img.img_data = sentinel_;
        // Three different values, none of them a width, height or channel count used here, so a
        // single overwritten or swapped field shows.
        handle_.src_img.img_width = 11;
        handle_.src_img.img_height = 12;
        handle_.src_img.img_channel = 13;
    }
    void TearDown() override
    {
        // The sentinel is a member array and must not reach free(). Anything else is a block from
        // a successful decode, which the test owns, or null, which free() ignores.
        if (handle_.src_img.img_data != sentinel_)
            free(handle_.src_img.img_data);
        unlink(path_.c_str());
    }
    void expect_untouched()
    {
        EXPECT_EQ(handle_.src_img.img_data, sentinel_);
        EXPECT_EQ(handle_.src_img.img_width, 11u);
        EXPECT_EQ(handle_.src_img.img_height, 12u);
        EXPECT_EQ(handle_.src_img.img_channel, 13u);
    }
    // Decodes with stderr captured (the library prints its messages there).
    SCAN_Status decode(std::string *messages = nullptr)
    {
        FdCapture err(stderr);
        const SCAN_Status s = velkor_sane_decompress(&handle_, path_.c_str());
        const std::string text = err.text();
        if (messages)
            *messages = text;
        return s;
    }

    std::string path_;
    velkor_scanner_t handle_;
    // Only the address matters, as a mark that the image pointer was not replaced.
    unsigned char sentinel_[4] = {};
};

TEST_F(PageDecode, GrayAndColourGiveOneAndThreeChannelsAtHeaderSize)
{
    for (int components : {1, 3}) {
        const std::vector<uint8_t> src = pixels(components);
        ASSERT_TRUE(fixture::write_file(path_, fixture::encode_jpeg(src, kW, kH, components, 95)));
        // The second round finds the first round's block here. Setting the pointer to null after
        // freeing it also keeps TearDown from freeing it again if the next decode fails.
        if (handle_.src_img.img_data != sentinel_)
            free(handle_.src_img.img_data);
        handle_.src_img.img_data = nullptr;
        ASSERT_EQ(decode(), SCAN_STATUS_GOOD) << components;
        const VELKOR_IMAGE_RAW &img = handle_.src_img;
        ASSERT_NE(img.img_data, nullptr);
        EXPECT_EQ(img.img_width, kW);
        EXPECT_EQ(img.img_height, kH);
        EXPECT_EQ(img.img_channel, unsigned(components));
        // Lossy, but close; in RGB order for colour.
        long error = 0;
        for (size_t i = 0; i < src.size(); ++i)
            error += abs(int(img.img_data[i]) - int(src[i]));
        // The division drops the remainder, so the mean error may be just under 5: colour has 2553
        // samples, and a total of 12764 still passes.
        EXPECT_LE(error / long(src.size()), 4) << components;
        if (components == 3) {
            // Row 10, pixels 3 and 34: both lie well away from the colour edge at x = 18, where
            // lossy coding mixes red and blue. Swapped red and blue channels would fail all four
            // checks.
            const uint8_t *left = img.img_data + (10 * kW + 3) * 3;
            const uint8_t *right = img.img_data + (10 * kW + kW - 3) * 3;
            EXPECT_GT(left[0], 200);
            EXPECT_LT(left[2], 60);
            EXPECT_LT(right[0], 60);
            EXPECT_GT(right[2], 200);
        }
    }
    // The file is read, not removed.
    EXPECT_EQ(access(path_.c_str(), R_OK), 0);
}

TEST_F(PageDecode, LogsLibraryVersionAndSizes)
{
    ASSERT_TRUE(fixture::write_file(path_, fixture::encode_jpeg(pixels(3), kW, kH, 3)));
    FILE *log = tmpfile();
    FILE *saved = g_info_file;
    g_info_file = log;
    ASSERT_EQ(decode(), SCAN_STATUS_GOOD);
    g_info_file = saved;
    const std::string text = stream_text(log);
    fclose(log);
    // The library's own numbering: 62 is 6b, 9 with minor release 5 is 9e.
#if defined(JPEG_LIB_VERSION_MAJOR) && defined(JPEG_LIB_VERSION_MINOR)
    const int major = JPEG_LIB_VERSION_MAJOR, minor = JPEG_LIB_VERSION_MINOR;
#else
    const int major = JPEG_LIB_VERSION / 10, minor = JPEG_LIB_VERSION % 10;
#endif
    char version[32];
    // The minor release counts from 1 for 'a', so 2 gives 'b'.
    snprintf(version, sizeof version, "libjpeg version: %d%c\n", major, 'a' + minor - 1);
    for (const char *line : {"cinfo.image_width=37\n", "cinfo.image_height=23\n",
                             "cinfo.output_width=37\n", "cinfo.output_height=23\n",
                             "cinfo.output_components=3\n", static_cast<const char *>(version)})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    // The trace must follow the order of decoding: version, then header sizes, then output sizes.
    EXPECT_LT(text.find("libjpeg version"), text.find("cinfo.image_width"));
    EXPECT_LT(text.find("cinfo.image_height"), text.find("cinfo.output_width"));
}

TEST_F(PageDecode, UndecodableFilesFailWithoutTouchingTheImageOrLeakingTheFile)
{
    const std::vector<uint8_t> good = fixture::encode_jpeg(pixels(3), kW, kH, 3);
    std::vector<uint8_t> bad_precision = good;
    const size_t sof = fixture::find_marker(good, 0xC0);
    ASSERT_NE(sof, std::string::npos);
    // Two marker bytes and two length bytes come before the precision.
    bad_precision[sof + 4] = 7; // sample precision

    // A later scan of a progressive file names a component the frame does
    // not have: the error comes after the page block has been allocated.
    std::vector<uint8_t> bad_scan = fixture::encode_jpeg(pixels(3), kW, kH, 3, 90, true);
    const size_t sos = fixture::find_marker(bad_scan, 0xDA, 1);
    ASSERT_NE(sos, std::string::npos);
    // Offset 4 holds the number of components in the scan, offset 5 the id of the first.
    bad_scan[sos + 5] = 0x77;

    const std::string text = "P6\n37 23\n255\nnot a JPEG at all";
    // This is a valid JPEG that the library can read, so the refusal comes from the decoder and
    // stderr stays empty.
    const std::vector<uint8_t> cmyk =
        fixture::encode_jpeg(std::vector<uint8_t>(size_t(kW) * kH * 4, 99), kW, kH, 4);
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        bool past_header;  // the header was read and its sizes logged
        bool from_library; // the library reports the error (on stderr)
    } files[] = {
        {"not a JPEG", std::vector<uint8_t>(text.begin(), text.end()), false, true},
        {"empty file", {}, false, true},
        {"corrupt frame header", bad_precision, false, true},
        {"only the start of the header", std::vector<uint8_t>(good.begin(), good.begin() + 30),
         false, true},
        {"bad component in a later scan", bad_scan, true, true},
        {"four components (CMYK)", cmyk, true, false},
    };
    // Taken before the loop, so a file left open on any failing path raises the later count.
    const int fds = open_descriptors();
    for (const auto &f : files) {
        ASSERT_TRUE(fixture::write_file(path_, f.bytes));
        FILE *log = tmpfile();
        FILE *saved = g_info_file;
        g_info_file = log;
        std::string messages;
        // EXPECT, not ASSERT: a failure must still reach the lines that restore g_info_file and
        // close the log.
        EXPECT_EQ(decode(&messages), SCAN_STATUS_IO_ERROR) << f.what;
        g_info_file = saved;
        const std::string trace = stream_text(log);
        fclose(log);
        expect_untouched();
        EXPECT_EQ(!messages.empty(), f.from_library) << f.what << ": " << messages;
        EXPECT_EQ(trace.find("cinfo.output_components") != std::string::npos, f.past_header)
            << f.what << "\n"
            << trace;
    }
    EXPECT_EQ(open_descriptors(), fds);

    // No file at all is the remaining case; the unlink in TearDown then simply finds nothing.
    unlink(path_.c_str());
    EXPECT_EQ(decode(), SCAN_STATUS_IO_ERROR) << "missing file";
    expect_untouched();
}

TEST_F(PageDecode, TruncatedStreamStillGivesAWholePage)
{
    for (bool progressive : {false, true}) {
        const std::vector<uint8_t> good =
            fixture::encode_jpeg(pixels(3), kW, kH, 3, 90, progressive);
        // Cut in the middle of the first scan's data.
        const size_t sos = fixture::find_marker(good, 0xDA);
        ASSERT_NE(sos, std::string::npos);
        // Halfway from the first scan header to the end marker, or to the second scan header if
        // progressive. With these at 600 and 1000 the cut would be at 800.
        const size_t cut =
            sos +
            (fixture::find_marker(good, progressive ? 0xDA : 0xD9, progressive ? 1 : 0) - sos) / 2;
        ASSERT_TRUE(
            fixture::write_file(path_, std::vector<uint8_t>(good.begin(), good.begin() + cut)));
        if (handle_.src_img.img_data != sentinel_)
            free(handle_.src_img.img_data);
        handle_.src_img.img_data = nullptr;
        std::string messages;
        ASSERT_EQ(decode(&messages), SCAN_STATUS_GOOD) << progressive;
        EXPECT_EQ(handle_.src_img.img_width, kW);
        EXPECT_EQ(handle_.src_img.img_height, kH);
        EXPECT_EQ(handle_.src_img.img_channel, 3u);
        // The library treats the early end as a warning and fills in the rest, so the decode
        // succeeds at full size. The pixels are not compared, since part of them is filler.
        EXPECT_NE(messages.find("Premature end"), std::string::npos) << messages;
    }
}

// The line callback has the decoder's callback form and does nothing: the
// line stays as it was and nothing is logged.
TEST(PageDecodeCallback, LineCallbackDoesNothing)
{
    unsigned char line[3] = {1, 2, 3};
    FILE *log = tmpfile();
    FILE *saved = g_info_file;
    g_info_file = log;
    // The same buffer is passed as first and last argument, so a write through either shows in the
    // checks below.
    velkor_JpegLineCallback(line, sizeof line, 1, line);
    g_info_file = saved;
    EXPECT_EQ(stream_text(log), "");
    fclose(log);
    EXPECT_EQ(line[0], 1);
    EXPECT_EQ(line[1], 2);
    EXPECT_EQ(line[2], 3);
}

} // namespace
