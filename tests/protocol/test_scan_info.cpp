/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The scan-information record, byte for byte.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "capture.h"
#include "common/debugtool.h"
#include "protocol/scanner.h"

namespace
{

// 2024-03-05 23:59:30 UTC, one hour east of Greenwich.
time_t fixed_now()
{
    // Half a minute before midnight in UTC. One hour to the east it is already 6 March, so a
    // record built from local time would show another day and hour.
    return 1709683170;
}
int fixed_minutes_west()
{
    // Minutes west of Greenwich, so places to the east are negative. The record carries -60 in two
    // bytes as 0xFFC4.
    return -60;
}
// Has static lifetime, because SetScanInfoClock is given its address and not a copy.
const tamrik::ScanInfoClock kFixedClock = {fixed_now, fixed_minutes_west};

// Installs the fixed clock for the length of a scope and takes it out again even if a test returns
// early. SystemClockGivesTheCurrentUtcTime relies on that, as it runs without this object.
struct FixedClock {
    FixedClock()
    {
        tamrik::SetScanInfoClock(&kFixedClock);
    }
    ~FixedClock()
    {
        tamrik::SetScanInfoClock(nullptr);
    }
};

// Uses one resolution for both axes. A test that needs them to differ changes yResolution
// afterwards.
VELKOR_ScanParam params(int source, int color, unsigned res, unsigned left, unsigned top,
                        unsigned w, unsigned h)
{
    VELKOR_ScanParam p;
    memset(&p, 0, sizeof p);
    p.ScanSource = source;
    p.ScanColor = color;
    p.xResolution = res;
    p.yResolution = res;
    p.Left = left;
    p.Top = top;
    p.widthPixel = w;
    p.heightPixel = h;
    // Fields the record must not take anything from.
    p.XRes = 111;
    p.YRes = 222;
    p.bitPerPixel = 1;
    return p;
}

// Takes the raw memory of the struct, so a comparison with the expected bytes also catches a wrong
// field offset, padding or total size.
std::vector<uint8_t> bytes_of(const SCANINFO &info)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&info);
    return std::vector<uint8_t>(p, p + sizeof info);
}

// The whole record as the device must see it, written from the field table
// rather than from the C struct.
std::vector<uint8_t> expected_record(uint32_t src, uint32_t bed_height, uint32_t data_type,
                                     uint32_t bpp, uint32_t xres, uint32_t yres, uint32_t x,
                                     uint32_t y, uint32_t w, uint32_t h)
{
    // Starts with 160 zero bytes, the full length of the record. A field missing from the table
    // would thus be expected as zero.
    std::vector<uint8_t> r(160, 0);
    // Writes the low byte first, independent of the byte order of the host: 0xFFC4 with size 2
    // becomes C4 FF.
    auto put = [&](size_t off, size_t size, uint32_t v) {
        for (size_t i = 0; i < size; ++i)
            r[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // clang-format off
    const struct {
        size_t off, size;
        uint32_t value;
    } fields[] = {
        {0, 4, src},           // nScanSrc
        {4, 4, 0},             // nTPA
        {8, 4, 0},             // nEndorser
        {12, 2, 2024},         // nYear
        {14, 1, 3},            // nMonth
        {15, 1, 5},            // nDay
        {16, 1, 23},           // nHour
        {17, 1, 59},           // nMinute
        {18, 2, 0xFFC4},       // nTimeZone, -60
        {20, 4, 8500},         // nBedWidth
        {24, 4, bed_height},   // nBedHeight
        {28, 4, 0xFFFFFF81},   // nIntensityMin, -127
        {32, 4, 127},          // nIntensityMax
        {36, 4, 1},            // nIntensityStep
        {40, 4, 0xFFFFFF81},   // nContrastMin, -127
        {44, 4, 127},          // nContrastMax
        {48, 4, 1},            // nContrastStep
        {52, 4, 1},            // nSupportedCompressionType
        {56, 4, 7},            // nSupportedDataTypes
        {60, 4, 5100},         // nWidthInPixels
        {64, 4, 0xFFFFFC4F},   // nWidthInBytes
        {68, 4, 1000},         // nLines
        {72, 4, data_type},    // nDataType
        {76, 4, bpp},          // nBitsPerPixel
        {80, 4, 0},            // nIntensity
        {84, 4, 0},            // nContrast
        {88, 4, xres},         // nXResolution
        {92, 4, yres},         // nYResoultion
        {96, 4, x},            // nXPosition
        {100, 4, y},           // nYPosition
        {104, 4, w},           // nXExtent
        {108, 4, h},           // nYExtent
        {112, 4, 0},           // nDitherPattern
        {116, 4, 0},           // nNegative
        {120, 4, 0},           // nMirror
        {124, 4, 0},           // nAutoback
        {128, 4, 0},           // nColorDitherPattern
        {132, 4, 0},           // nToneMap
        {136, 4, 1},           // nCompression
        {140, 4, 1},           // nRawDataFormat
        {144, 4, 0},           // nRawPixelOrder
        {148, 4, 1},           // nNeedDataAlignment
        {152, 4, 0},           // nDelayBetweenRead
        {156, 4, 0},           // nMaximumBufferSize
    };
    // clang-format on
    for (const auto &f : fields)
        put(f.off, f.size, f.value);
    return r;
}

TEST(ParameterConvert, BuildsTheRecordByteForByte)
{
    FixedClock clock;
    // The last three columns are derived by the conversion, not copied. Colour gives data type 4
    // with 24 bits, while gray and black and white both give 2 with 8 bits. The bed height is
    // 11700 for source 0 and 14000 for the others.
    const struct {
        const char *what;
        VELKOR_ScanParam in;
        uint32_t bed_height, data_type, bpp;
    } cases[] = {
        {"flatbed colour 300 dpi, full A4", params(0, TrueColor, 300, 0, 0, 2550, 3507), 11700, 4,
         24},
        {"feeder gray", params(1, Gray, 600, 12, 34, 5100, 6600), 14000, 2, 8},
        {"black and white travels as gray", params(0, BlackWhite, 1200, 5, 6, 7, 8), 11700, 2, 8},
        {"any source but the flatbed has the long bed", params(2, TrueColor, 300, 1, 2, 3, 4),
         14000, 4, 24},
        {"an unknown colour counts as colour", params(0, 3, 300, 0, 0, 10, 10), 11700, 4, 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const SCANINFO info = ParameterConvert(c.in);
        // Position, extent and resolution are expected exactly as they were passed in.
        EXPECT_EQ(bytes_of(info),
                  expected_record(static_cast<uint32_t>(c.in.ScanSource), c.bed_height, c.data_type,
                                  c.bpp, c.in.xResolution, c.in.yResolution, c.in.Left, c.in.Top,
                                  c.in.widthPixel, c.in.heightPixel));
    }
}

TEST(ParameterConvert, CopiesParametersWithoutRangeChecks)
{
    FixedClock clock;
    // Values at the edges of the unsigned range, and an empty area, must come through unchanged.
    // Checking limits is left to the caller.
    VELKOR_ScanParam p = params(0, Gray, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u, 0, 0);
    // Makes the two resolutions differ, so that swapping them or using one for both would show.
    p.yResolution = 7;
    const SCANINFO info = ParameterConvert(p);
    EXPECT_EQ(info.nXResolution, 0xFFFFFFFFu);
    EXPECT_EQ(info.nYResoultion, 7u);
    EXPECT_EQ(info.nXPosition, 0xFFFFFFFEu);
    EXPECT_EQ(info.nYPosition, 0x80000000u);
    EXPECT_EQ(info.nXExtent, 0u);
    EXPECT_EQ(info.nYExtent, 0u);
}

TEST(ParameterConvert, DateIsUtcWhateverTheLocalZone)
{
    FixedClock clock;
    const char *old = getenv("TZ");
    // Copies the text at once, since the pointer from getenv may no longer be valid after setenv.
    const std::string saved = old != nullptr ? old : "";
    for (const char *zone : {"UTC0", "JST-9", "EST5EDT", "NZST-12NZDT"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // Makes the C library take over the new TZ value for its local-time functions.
        tzset();
        const std::vector<uint8_t> b = bytes_of(ParameterConvert(params(0, 4, 300, 0, 0, 1, 1)));
        // The year is stored low byte first: E8 07 is 0x07E8, or 2024. For JST-9, local time would
        // be 08:59 on 6 March, so the day and hour below would differ if it were used.
        EXPECT_EQ(b[12], 0xE8);
        EXPECT_EQ(b[13], 0x07);
        EXPECT_EQ(b[14], 3);
        EXPECT_EQ(b[15], 5);
        EXPECT_EQ(b[16], 23);
        EXPECT_EQ(b[17], 59);
    }
    // Tests the pointer and not the saved text, because an unset TZ and an empty one are different
    // settings.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ParameterConvert, SystemClockGivesTheCurrentUtcTime)
{
    // The two readings enclose the conversion, so its time lies between them, whichever second it
    // took.
    const time_t before = time(nullptr);
    const SCANINFO info = ParameterConvert(params(0, 4, 300, 0, 0, 1, 1));
    const time_t after = time(nullptr);
    bool matched = false;
    // Tries each second in the range. If the minute changes during the conversion, for example
    // from 12:00:59 to 12:01:00, both minutes are accepted, but the five fields must still match
    // the same second.
    for (time_t t = before; t <= after; ++t) {
        struct tm utc;
        gmtime_r(&t, &utc);
        matched = matched || (info.nYear == utc.tm_year + 1900 && info.nMonth == utc.tm_mon + 1 &&
                              info.nDay == utc.tm_mday && info.nHour == utc.tm_hour &&
                              info.nMinute == utc.tm_min);
    }
    EXPECT_TRUE(matched);
}

TEST(ParameterConvert, LogsTheScanItDescribes)
{
    FixedClock clock;
    FILE *log = tmpfile();
    FILE *saved = g_info_file;
    g_info_file = log;
    // The returned record is not needed here, just the line logged on the way.
    ParameterConvert(params(1, Gray, 600, 10, 20, 30, 40));
    g_info_file = saved;
    const std::string text = stream_text(log);
    fclose(log);
    EXPECT_NE(text.find("protocol/scanner.cpp"), std::string::npos) << text;
    // The 8 bits per pixel come from the gray mode. The input carries a bitPerPixel of 1, which
    // must not appear in the line.
    EXPECT_NE(text.find("ParameterConvert: Source=1, Res=600x600, xPos=10, yPos=20, W=30, H=40, "
                        "BitPerPixel=8. exit!\n"),
              std::string::npos)
        << text;
}

} // namespace
