/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The protocol operations against the simulated scanner over loopback TCP:
// what goes on the wire and how each answer is read.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "transport/channel.h"
#include "transport/net_channels.h"
#include "capture.h"
#include "common/debugtool.h"
#include "tests/transport/net/loopback.h"
#include "protocol/scanner.h"
#include "sim/sim_fixture.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Takes the steady clock, so a change of the system time during a test cannot distort the measured
// waits.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives the tests one page size to share. The flatbed test decodes the result and finds 160 by 120
// pixels.
VELKOR_ScanParam small_page(int source, int color)
{
    return page_params(source, color, 100, 160, 120);
}

// Collects one page the way the driver does: poll, read each announced
// block, stop at the page end.
struct Page {
    Bytes data;
    // The last status that was read successfully. It is also the starting value for the next poll.
    ScanStatus end{};
    int blocks = 0;
    bool ok = false;
};

// Returns with ok still false as soon as a poll or a block read fails, and data then holds the
// blocks taken so far. The time-out applies to each call, not to the page as a whole.
Page receive_page(int timeout = 5)
{
    Page page;
    memset(&page.end, 0, sizeof page.end);
    for (;;) {
        // Polls into a copy, so a failed poll leaves page.end at the last good status. Starting
        // from the previous status matters too, because a record fills in just the fields it
        // carries: after the end record, data_size still holds the size of the last block.
        ScanStatus st = page.end;
        if (!scanner_get_scan_status_time(&st, timeout))
            return page;
        page.end = st;
        if (st.status == ScanStatus_End) {
            page.ok = true;
            return page;
        }
        // data_size is signed. A zero or negative size is skipped here, since a negative one cast
        // to size_t would ask for an enormous buffer.
        if (st.data_size > 0) {
            std::vector<char> block(static_cast<size_t>(st.data_size));
            // A return of 0 is the failure sign. A block that arrives in part is reported the same
            // way, so nothing incomplete is appended to the page.
            if (scanner_get_scan_data_time(block.data(), st.data_size, timeout) == 0)
                return page;
            page.data.insert(page.data.end(), block.begin(), block.end());
            ++page.blocks;
        }
    }
}

// Gives each test its own simulated scanner, an open connection to it and a private log. The
// scanner functions take no handle and work on one shared connection, so SetUp and TearDown must
// stay paired, and a test that swaps the simulator has to close and reopen the connection itself.
class Protocol : public ::testing::Test
{
  protected:
    // The simulator exists before SetUp runs, because SetUp opens the connection from sim->record.
    explicit Protocol(tamrik_sim::DeviceConfig config = {})
        : sim(std::make_unique<SimulatedScanner>(std::move(config)))
    {
    }
    void SetUp() override
    {
        // Both log streams go to one temporary file, so that log() sees information and warnings
        // in the order they were written. The redirection comes before scanner_open, which puts
        // the messages of the opening in the file as well.
        log_ = tmpfile();
        saved_info_ = g_info_file;
        saved_warn_ = g_warn_file;
        g_info_file = g_warn_file = log_;
        ASSERT_TRUE(scanner_open(sim->record));
    }
    void TearDown() override
    {
        // The order counts: the connection is closed while the simulator and the log file still
        // exist, then the global streams are put back, and the file is closed last so that neither
        // global points to a closed stream. The simulator itself goes later, with the fixture.
        scanner_close();
        g_info_file = saved_info_;
        g_warn_file = saved_warn_;
        fclose(log_);
    }
    std::string log()
    {
        return stream_text(log_);
    }
    // Returns the bytes the simulator has received, once two snapshots 10 ms apart are equal. It
    // gives up waiting after 20 rounds, about 200 ms, and returns what is there by then.
    Bytes wire()
    {
        // Let the simulator take in what is still in flight.
        for (int i = 0; i < 20; ++i) {
            // The snapshot is taken before the pause, so that bytes arriving during the pause make
            // the comparison fail and start another round.
            const Bytes b = sim->model.received();
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            if (sim->model.received() == b)
                return b;
        }
        return sim->model.received();
    }

    // Held by pointer so that a test can replace it with a simulator of another configuration, as
    // AbortOfARunningPage does.
    std::unique_ptr<SimulatedScanner> sim;

  private:
    FILE *log_ = nullptr;
    FILE *saved_info_ = nullptr;
    FILE *saved_warn_ = nullptr;
};

// Runs one page from lock to unlock, then compares the recorded traffic with the three expected
// commands. Polling and reading blocks add nothing to the wire: the device sends the page on its
// own after the scan information.
TEST_F(Protocol, FlatbedPageExchangeAsTheDeviceSeesIt)
{
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    const SCANINFO info = ParameterConvert(small_page(ScanSource_Flatbed, TrueColor));
    ASSERT_EQ(scanner_set_parameters(info), STATUS_OK);
    const Page page = receive_page();
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(page.end.error_code, 0);
    EXPECT_EQ(page.end.adfStatus, STATUS_ADF_PAPER_EMPTY);
    ASSERT_EQ(scanner_unlock(), STATUS_OK);

    const Bytes seen = wire();
    EXPECT_EQ(dump(seen), dump(concat({kLock, scan_info_command(info), kUnlock})));
    // The lock and unlock commands take 8 bytes each. The scan information takes 168, an 8-byte
    // header followed by the 160-byte record.
    ASSERT_EQ(seen.size(), 8u + 168u + 8u);
    // Skips the 8 bytes of the lock command to cut out the scan information.
    const Bytes command(seen.begin() + 8, seen.begin() + 8 + 168);
    EXPECT_EQ(dump(Bytes(command.begin(), command.begin() + 8)), "53 69 00 00 00 00 00 00");
    // Offset 72 in the command is offset 64 in the record, after the 8-byte header. The bytes 4F
    // FC FF FF are 0xFFFFFC4F in little-endian order, or -945 as a signed number.
    EXPECT_EQ(dump(Bytes(command.begin() + 72, command.begin() + 76)), "4F FC FF FF");
    EXPECT_EQ(page.data, sim->model.last_page());
    DecodedPage img;
    ASSERT_TRUE(DecodeJpeg(page.data, &img));
    EXPECT_EQ(img.width, 160);
    EXPECT_EQ(img.height, 120);
    EXPECT_EQ(img.channels, 3);
    // JPEG is lossy, so the dark and white spots are checked against thresholds and not exact
    // values.
    EXPECT_LT(img.at(2, 2)[0], 40);    // the corner mark
    EXPECT_GT(img.at(157, 2)[0], 215); // white top-right
}

// Scans two sheets under one lock. The end record of each page also tells whether paper is left,
// so the expected traffic has a feeder query before the first page and after the last, but none
// between the pages.
TEST_F(Protocol, FeederJobAsTheDeviceSeesIt)
{
    sim->model.set_sheets(2);
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    EXPECT_EQ(scanner_get_adf_status(), STATUS_ADF_PAPER_EXIST);
    const SCANINFO info = ParameterConvert(small_page(ScanSource_ADF, Gray));
    Bytes expected = concat({kLock, kAdf});
    // With two sheets loaded, the first page ends with one sheet left and the second with none.
    const STATUS_ADF after[] = {STATUS_ADF_PAPER_EXIST, STATUS_ADF_PAPER_EMPTY};
    for (STATUS_ADF adf : after) {
        ASSERT_EQ(scanner_set_parameters(info), STATUS_OK);
        const Page page = receive_page();
        ASSERT_TRUE(page.ok);
        EXPECT_EQ(page.end.adfStatus, adf);
        DecodedPage img;
        ASSERT_TRUE(DecodeJpeg(page.data, &img));
        EXPECT_EQ(img.channels, 1);
        // Each page needs its own scan information command, even with unchanged settings.
        expected = concat({expected, scan_info_command(info)});
    }
    // The last page ended without paper: the feeder is asked again.
    EXPECT_EQ(scanner_get_adf_status(), STATUS_ADF_PAPER_EMPTY);
    ASSERT_EQ(scanner_unlock(), STATUS_OK);
    expected = concat({expected, kAdf, kUnlock});
    EXPECT_EQ(dump(wire()), dump(expected));
}

TEST_F(Protocol, LockAnswers)
{
    // The cases fix the order in which an answer is judged. A jam (0F) or open cover (0E) in the
    // third byte wins over the status in the second, and even over a wrong first byte: 73 02 0F
    // gives the jam, not "busy", and 78 00 0E gives the open cover. Without a feeder error, a
    // first byte other than 73 gives STATUS_ERROR.
    const struct {
        const char *answer;
        DEVSTATUS result;
        const char *message; // logged on the way, or ""
    } cases[] = {
        {"73 00 00 00 00 00 00 00", STATUS_OK, ""},
        {"73 02 00 00 00 00 00 00", STATUS_USEWITHOUTLOCK, "scanner:busy\n"},
        {"73 03 00 1E 00 00 00 00", STATUS_WARMINGUP, "scanner:warming up,please wait a moment!\n"},
        {"73 00 0F 00 00 00 00 00", STATUS_Error_ADF_Jam, "scanner:ADF Jamed!\n"},
        {"73 00 0E 00 00 00 00 00", STATUS_Error_ADF_CoverOpen, "scanner:ADF Cover open!\n"},
        {"73 02 0F 00 00 00 00 00", STATUS_Error_ADF_Jam, "scanner:ADF Jamed!\n"},
        {"78 00 00 00 00 00 00 00", STATUS_ERROR, ""},
        {"78 00 0E 00 00 00 00 00", STATUS_Error_ADF_CoverOpen, "scanner:ADF Cover open!\n"},
        {"73 2B 01 00 00 00 00 00", STATUS_INCOMPLETEFLASHDATA, ""},
        // A code no name stands for comes back as it was sent.
        {"73 C8 00 00 00 00 00 00", static_cast<DEVSTATUS>(0xC8), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        sim->model.script(VELKOR_CMD_LOCK, {hex(c.answer)});
        // The log grows over the whole test, so the text of this case is what comes after the
        // length noted here.
        const size_t before = log().size();
        EXPECT_EQ(scanner_lock(), c.result);
        const std::string text = log().substr(before);
        EXPECT_NE(text.find("Run into scanner_lock\n"), std::string::npos);
        const Bytes a = hex(c.answer);
        // Rebuilds the expected log line from the first four answer bytes, which shows that the
        // raw answer is logged whatever result it leads to.
        char line[128];
        snprintf(line, sizeof line,
                 "get_cmd_status: cmdID=0x%02x status=0x%02x  ADFStatus = 0x%02x "
                 "warmLeftTime=0x%02x\n",
                 a[0], a[1], a[2], a[3]);
        EXPECT_NE(text.find(line), std::string::npos) << text;
        // Checks in both directions: the message of this case must be in the log and the others
        // must not. An empty message equals none of the four, so such a case requires that none
        // was logged.
        for (const char *m : {"scanner:busy\n", "scanner:warming up,please wait a moment!\n",
                              "scanner:ADF Jamed!\n", "scanner:ADF Cover open!\n"}) {
            EXPECT_EQ(text.find(m) != std::string::npos, strcmp(m, c.message) == 0) << m;
        }
    }
}

TEST_F(Protocol, UnlockRetries)
{
    // The unlock is sent up to three times, with a pause of about 50 ms after a failed try, the
    // last one included: three failures take at least 0.15 s, and two failures followed by success
    // at least 0.1 s. A feeder error ends the attempts at once, after a single command. A wrong
    // first byte is retried like a bad status.
    const struct {
        std::vector<const char *> answers;
        DEVSTATUS result;
        size_t commands;
        double min_seconds;
    } cases[] = {
        {{"73 08 00 00 00 00 00 00", "73 08 00 00 00 00 00 00", "73 08 00 00 00 00 00 00"},
         STATUS_PARAMINUSE,
         3,
         0.15},
        {{"73 08 00 00 00 00 00 00", "73 00 00 00 00 00 00 00"}, STATUS_OK, 2, 0.05},
        {{"73 00 0F 00 00 00 00 00"}, STATUS_Error_ADF_Jam, 1, 0},
        {{"73 02 0E 00 00 00 00 00"}, STATUS_Error_ADF_CoverOpen, 1, 0},
        {{"78 00 00 00 00 00 00 00", "73 05 00 00 00 00 00 00", "73 00 00 00 00 00 00 00"},
         STATUS_OK,
         3,
         0.1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answers[0]);
        std::vector<Bytes> answers;
        for (const char *a : c.answers)
            answers.push_back(hex(a));
        sim->model.script(VELKOR_CMD_UNLOCK, answers);
        // Drops the commands recorded so far, so that the comparison below counts the tries of
        // this case alone.
        sim->model.clear_record();
        const auto start = Clock::now();
        EXPECT_EQ(scanner_unlock(), c.result);
        // Just a lower bound is checked, because a loaded machine can stretch the pauses.
        EXPECT_GE(seconds_since(start), c.min_seconds);
        Bytes expected;
        for (size_t i = 0; i < c.commands; ++i)
            expected = concat({expected, kUnlock});
        EXPECT_EQ(dump(wire()), dump(expected));
    }
}

TEST_F(Protocol, AdfStatusAnswers)
{
    // The feeder state is the third byte, passed on unchanged even if it has no name, such as 7 or
    // F0. It counts only in an answer that starts with 73 and has status 0. Otherwise the result
    // is "paper present": 73 05 00 would read as empty by its third byte, yet gives
    // STATUS_ADF_PAPER_EXIST.
    const struct {
        const char *answer;
        STATUS_ADF result;
    } cases[] = {
        {"73 00 00 00 00 00 00 00", STATUS_ADF_PAPER_EMPTY},
        {"73 00 01 00 00 00 00 00", STATUS_ADF_PAPER_EXIST},
        {"73 00 0E FF FF FF FF FF", STATUS_ADF_COVER_OPEN},
        {"73 00 0F 00 00 00 00 00", STATUS_ADF_JAM},
        {"73 00 07 00 00 00 00 00", static_cast<STATUS_ADF>(7)},
        {"73 00 F0 00 00 00 00 00", static_cast<STATUS_ADF>(0xF0)},
        {"73 05 00 00 00 00 00 00", STATUS_ADF_PAPER_EXIST},
        {"64 00 00 00 00 00 00 00", STATUS_ADF_PAPER_EXIST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        sim->model.script(VELKOR_CMD_ADF, {hex(c.answer)});
        EXPECT_EQ(scanner_get_adf_status(), c.result);
    }
    // Eight cases and eight commands: an unusable answer does not cause a second query.
    EXPECT_EQ(dump(wire()), dump(concat({kAdf, kAdf, kAdf, kAdf, kAdf, kAdf, kAdf, kAdf})));
}

TEST_F(Protocol, ScanStatusRecords)
{
    // A record starting with 64 announces a block, and its last four bytes are the size as a
    // signed little-endian number: 00 80 00 00 is 32768 and 00 00 00 80 is INT32_MIN. A record
    // starting with 73 ends the page, with the error code in the second byte and the feeder state
    // in the third. A different first byte also ends the page but changes neither the feeder
    // state, the size nor the error code.
    const struct {
        const char *record;
        STATUS_SCAN_PAGE status;
        STATUS_ADF adf;
        int data_size;
        int error_code;
    } cases[] = {
        // Fields not carried by the record keep the preset 1 / 15 / 77 / 5.
        {"64 00 00 00 00 80 00 00", ScanStatus_Scanning, STATUS_ADF_JAM, 32768, 5},
        {"64 09 0E 07 10 00 00 00", ScanStatus_Scanning, STATUS_ADF_JAM, 16, 5},
        {"64 00 00 00 00 00 00 80", ScanStatus_Scanning, STATUS_ADF_JAM, INT32_MIN, 5},
        {"64 00 00 00 FF FF FF FF", ScanStatus_Scanning, STATUS_ADF_JAM, -1, 5},
        {"73 00 01 00 00 00 00 00", ScanStatus_End, STATUS_ADF_PAPER_EXIST, 77, 0},
        {"73 09 00 00 12 34 00 00", ScanStatus_End, STATUS_ADF_PAPER_EMPTY, 77, 9},
        {"73 C8 F0 00 00 00 00 00", ScanStatus_End, static_cast<STATUS_ADF>(0xF0), 77, 0xC8},
        {"78 00 01 00 10 00 00 00", ScanStatus_End, STATUS_ADF_JAM, 77, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        // The record is sent without a command before it, as in a running scan.
        sim->model.inject(hex(c.record));
        ScanStatus st;
        st.status = ScanStatus_End;
        st.adfStatus = STATUS_ADF_JAM;
        // No record above carries 77 as its size, 5 as its error code or a jam as its feeder
        // state, so finding one of these afterwards means that the field was left alone.
        st.data_size = 77;
        st.error_code = static_cast<ERROR_CODE>(5);
        ASSERT_TRUE(scanner_get_scan_status_time(&st, 5));
        EXPECT_EQ(st.status, c.status);
        EXPECT_EQ(st.adfStatus, c.adf);
        EXPECT_EQ(st.data_size, c.data_size);
        EXPECT_EQ(static_cast<int>(st.error_code), c.error_code);
    }
}

TEST_F(Protocol, ScanStatusAndDataFailWhenNothingArrives)
{
    ScanStatus st;
    // A recognisable pattern in the whole struct lets memcmp show that a failed poll writes none
    // of it.
    memset(&st, 0x5A, sizeof st);
    const ScanStatus before = st;
    EXPECT_FALSE(scanner_get_scan_status_time(&st, 1));
    EXPECT_EQ(memcmp(&st, &before, sizeof st), 0);

    // Part of a block is not a block.
    sim->model.inject(hex("01 02 03"));
    char buf[8];
    // Three of the eight bytes arrive, and after the one-second time-out the result is 0, not 3.
    // Callers therefore need no check for a short count.
    EXPECT_EQ(scanner_get_scan_data_time(buf, 8, 1), 0u);
    sim->model.inject(hex("01 02 03 04 05 06 07 08"));
    EXPECT_EQ(scanner_get_scan_data_time(buf, 8, 2), 8u);
}

TEST_F(Protocol, AbortDrainsToThePageEnd)
{
    // Stands for the end of the aborted page. Its second byte, 09, is not 0, so an unlock that
    // read this record by mistake would not succeed on it.
    const Bytes tail_record = hex("73 09 00 00 00 00 00 00");
    // The sizes in the announcements are little-endian: E8 03 00 00 is 1000 and A0 86 01 00 is
    // 100000. With a 32768-byte buffer, the larger block needs at least four reads, as three full
    // buffers cover 98304 bytes and leave 1696.
    const struct {
        const char *what;
        Bytes answer;
    } cases[] = {
        {"one block of 1000 bytes",
         concat({hex("64 00 00 00 E8 03 00 00"), Bytes(1000, 0xAB), tail_record})},
        // Larger than the 32 KiB drain buffer: taken in pieces.
        {"a block of 100000 bytes",
         concat({hex("64 00 00 00 A0 86 01 00"), Bytes(100000, 0xCD), tail_record})},
        {"two blocks", concat({hex("64 00 00 00 00 80 00 00"), Bytes(32768, 1),
                               hex("64 00 00 00 01 00 00 00"), Bytes(1, 2), tail_record})},
        {"page end at once", tail_record},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim->model.script(VELKOR_CMD_ABORT, {c.answer});
        sim->model.clear_record();
        // The abort sends its command and then reads announcements and their blocks until it meets
        // the record that ends the page.
        EXPECT_TRUE(scanner_abort());
        // Nothing of the page is left over: the next answer read is the
        // unlock's own.
        sim->model.script(VELKOR_CMD_UNLOCK, {hex("73 00 00 00 00 00 00 00")});
        EXPECT_EQ(scanner_unlock(), STATUS_OK);
        // The drain just reads. No further command goes out between the abort and the unlock.
        EXPECT_EQ(dump(wire()), dump(concat({kAbort, kUnlock})));
    }
}

TEST_F(Protocol, AbortStopsAtAnEmptyOrNegativeAnnouncement)
{
    // The two sizes are 0 and INT32_MIN. Neither gives a number of bytes to skip, so the drain
    // stops there and the abort still reports success.
    for (const char *record : {"64 00 00 00 00 00 00 00", "64 00 00 00 00 00 00 80"}) {
        SCOPED_TRACE(record);
        // What follows the announcement must stay unread.
        sim->model.script(VELKOR_CMD_ABORT,
                          {concat({hex(record), hex("73 00 00 00 00 00 00 00")})});
        EXPECT_TRUE(scanner_abort());
        ScanStatus st;
        // Zero is not ScanStatus_End, so the value checked below must come from the record that
        // the abort left unread.
        memset(&st, 0, sizeof st);
        ASSERT_TRUE(scanner_get_scan_status_time(&st, 2));
        EXPECT_EQ(st.status, ScanStatus_End);
    }
}

TEST_F(Protocol, AbortOfARunningPage)
{
    // The connection opened by SetUp has to be closed before its simulator is destroyed. The new
    // one is then opened by hand, and TearDown closes it.
    scanner_close();
    sim.reset();
    tamrik_sim::DeviceConfig config;
    // Small blocks split the page, so that more of it is meant to follow when the abort comes
    // after the first block.
    config.block_size = 512;
    sim = std::make_unique<SimulatedScanner>(config);
    ASSERT_TRUE(scanner_open(sim->record));
    ASSERT_EQ(scanner_lock(), STATUS_OK);
    ASSERT_EQ(scanner_set_parameters(ParameterConvert(small_page(0, TrueColor))), STATUS_OK);
    ScanStatus st;
    memset(&st, 0, sizeof st);
    ASSERT_TRUE(scanner_get_scan_status(&st));
    ASSERT_EQ(st.status, ScanStatus_Scanning);
    std::vector<char> block(static_cast<size_t>(st.data_size));
    ASSERT_NE(scanner_get_scan_data(block.data(), st.data_size), 0u);

    EXPECT_TRUE(scanner_abort());
    // Succeeds only if the abort has taken in the rest of the page. Otherwise the unlock would
    // read page data in place of its answer.
    EXPECT_EQ(scanner_unlock(), STATUS_OK);
    EXPECT_FALSE(sim->model.locked());
}

// The one case here that waits out the 8 s drain time-out.
TEST_F(Protocol, AbortOfASilentDeviceWaitsEightSeconds)
{
    // An empty answer makes the simulator accept the command and stay silent. The abort counts
    // this as success: the command was sent and there is nothing to drain.
    sim->model.script(VELKOR_CMD_ABORT, {Bytes()});
    const auto start = Clock::now();
    EXPECT_TRUE(scanner_abort());
    const double waited = seconds_since(start);
    EXPECT_GE(waited, 6.9);
    EXPECT_LT(waited, 10.5);
}

// The one case here that waits out the 6 s status time-out.
TEST_F(Protocol, UnansweredLockTimesOutAfterSixSeconds)
{
    sim->model.script(VELKOR_CMD_LOCK, {Bytes()});
    const auto start = Clock::now();
    // Silence gives STATUS_Timeout, whereas an answer with a wrong first byte gives STATUS_ERROR,
    // as LockAnswers shows.
    EXPECT_EQ(scanner_lock(), STATUS_Timeout);
    const double waited = seconds_since(start);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 8.5);
}

// The answer to the scan information is judged like the one to the lock: a feeder error comes
// before the status byte, and a first byte other than 73 is an error. The scripted answers replace
// the device's own, so no lock is needed until the last check, which depends on its absence.
TEST_F(Protocol, ScanInformationAnswers)
{
    const struct {
        const char *answer;
        DEVSTATUS result;
    } cases[] = {
        {"73 02 00 00 00 00 00 00", STATUS_USEWITHOUTLOCK},
        {"73 09 00 00 00 00 00 00", STATUS_SCANSTOPPED},
        {"73 00 0F 00 00 00 00 00", STATUS_Error_ADF_Jam},
        {"41 00 00 00 00 00 00 00", STATUS_ERROR},
    };
    const SCANINFO info = ParameterConvert(small_page(0, Gray));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        sim->model.script(VELKOR_CMD_SCANINFO, {hex(c.answer)});
        EXPECT_EQ(scanner_set_parameters(info), c.result);
    }
    // Unlocked, the device itself refuses the scan.
    EXPECT_EQ(scanner_set_parameters(info), STATUS_USEWITHOUTLOCK);
}

// A device that sends part of an answer or of a block and then closes the
// connection: the network channel hands over what arrived, and the protocol
// must not take it for the whole record (the zeros after it would read as
// "locked" or "no paper") nor for the whole block.
TEST(ProtocolOverAClosingPeer, PartOfARecordIsNoRecord)
{
    // One of the checks holds a reference to this, so it must outlive the table of cases.
    const SCANINFO info = ParameterConvert(page_params(ScanSource_Flatbed, Gray, 100, 16, 16));
    const struct {
        const char *what;
        // The two plain commands have 8 bytes and the scan information has 168. With 0 the device
        // sends its part unasked, as it does for status records and data blocks.
        size_t command; // bytes the host sends before the device answers
        const char *part;
        std::function<void()> check;
    } cases[] = {
        {"lock", 8, "73 00 00", [] { EXPECT_EQ(scanner_lock(), STATUS_Timeout); }},
        {"feeder state", 8, "73 00 00",
         [] { EXPECT_EQ(scanner_get_adf_status(), STATUS_ADF_PAPER_EXIST); }},
        {"scan information", 168, "73 00 00 00",
         [&info] { EXPECT_EQ(scanner_set_parameters(info), STATUS_Timeout); }},
        {"scan status", 0, "64 00 00 00 10",
         [] {
             ScanStatus st;
             memset(&st, 0x5A, sizeof st);
             // Keeps the patterned bytes for comparison: a cut-off record must not change the
             // caller's status, not even the fields whose bytes did arrive.
             const ScanStatus before = st;
             EXPECT_FALSE(scanner_get_scan_status_time(&st, 5));
             EXPECT_EQ(memcmp(&st, &before, sizeof st), 0);
         }},
        {"data block", 0, "FF D8 FF E0 00",
         [] {
             char block[8];
             // Five of eight bytes arrive before the connection closes, and the block counts as
             // not received.
             EXPECT_EQ(scanner_get_scan_data_time(block, sizeof block, 5), 0u);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The listener is ready before the device thread starts, so the host can connect whether
        // or not accept has been reached yet.
        Fd listener = bound_loopback(SOCK_STREAM);
        ASSERT_GE(listener.get(), 0);
        const Bytes part = hex(c.part);
        // The thread works on local variables by reference, so it is joined before they go out of
        // scope. When it returns, its end of the connection goes with it, which is the close this
        // test is about.
        std::thread device([&] {
            Fd peer(accept(listener.get(), nullptr, nullptr));
            std::vector<unsigned char> command(c.command);
            if (c.command > 0)
                recv(peer.get(), command.data(), command.size(), MSG_WAITALL);
            // Answer only once the host waits for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            send_all(peer.get(), part.data(), part.size());
        });
        VELKOR_Scanner record;
        memset(&record, 0, sizeof record);
        record.type_io = IOTYPE_NET;
        strcpy(record.ipaddress, "127.0.0.1");
        record.port = local_port(listener.get());
        ASSERT_TRUE(scanner_open(record));
        // Must run before the join. The device waits for the command that this call sends, so
        // joining first would block both sides.
        c.check();
        device.join();
        scanner_close();
    }
}

// A device that goes on sending data blocks after the abort, fast or slow,
// for up to 40 s. The drain gives up at its byte cap or at its deadline
// (three times its 8 s read time-out) and closes the channel, so that the
// device's data is not read as the answers that follow.
TEST(ProtocolAbortDrain, ADeviceThatKeepsSendingIsCutOff)
{
    // The fast device sends 32 KiB blocks without a pause and runs into the byte cap well before
    // the deadline. The slow one sends 16 bytes every 100 ms, at most about 6400 bytes in 40 s, so
    // the deadline of 3 x 8 = 24 s has to stop it. Its data arrives too often for a single read to
    // time out.
    const struct {
        const char *what;
        uint32_t block;
        int pause_ms;
        double least, most; // seconds the abort takes
    } cases[] = {
        {"fast: the byte cap", 32768, 0, 0.0, 15.0},
        {"slow: the deadline", 16, 100, 23.0, 26.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fd listener = bound_loopback(SOCK_STREAM);
        ASSERT_GE(listener.get(), 0);
        // Written by the device thread and read by the test, hence atomic. It counts block bytes
        // without the 8-byte announcements.
        std::atomic<long long> sent{0};
        std::thread device([&] {
            Fd peer(accept(listener.get(), nullptr, nullptr));
            unsigned char command[8];
            if (recv(peer.get(), command, sizeof command, MSG_WAITALL) != 8)
                return;
            // Builds the announcement with the size in little-endian order: 32768 becomes 00 80 00
            // 00 and 16 becomes 10 00 00 00.
            const Bytes announce = {0x64,
                                    0,
                                    0,
                                    0,
                                    static_cast<uint8_t>(c.block),
                                    static_cast<uint8_t>(c.block >> 8),
                                    static_cast<uint8_t>(c.block >> 16),
                                    static_cast<uint8_t>(c.block >> 24)};
            const Bytes record = concat({announce, Bytes(c.block, 0xA5)});
            // Ends the thread even if the host does not close the channel, so that a failing test
            // does not hang in the join.
            const auto end = Clock::now() + std::chrono::seconds(40);
            while (Clock::now() < end && send_all(peer.get(), record.data(), record.size())) {
                sent += static_cast<long long>(c.block);
                if (c.pause_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            }
        });
        VELKOR_Scanner record;
        memset(&record, 0, sizeof record);
        record.type_io = IOTYPE_NET;
        strcpy(record.ipaddress, "127.0.0.1");
        record.port = local_port(listener.get());
        ASSERT_TRUE(scanner_open(record));
        FILE *log = tmpfile();
        FILE *saved = g_info_file, *saved_warn = g_warn_file;
        // Without the fixture, the log streams must be redirected and put back here. That happens
        // before the log file is closed, or the globals would point to a closed stream.
        g_info_file = g_warn_file = log;
        const auto start = Clock::now();
        EXPECT_TRUE(scanner_abort());
        const double took = seconds_since(start);
        g_info_file = saved;
        g_warn_file = saved_warn;
        EXPECT_EQ(NetSocketSlot(), -1) << "the channel is closed";
        device.join(); // its sends fail once the channel is closed
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
        // 80 MiB, or 2560 blocks of 32 KiB. The sender can be ahead of the host by what the socket
        // buffers hold, so this limit lies above what the drain itself takes.
        EXPECT_LT(sent.load(), 80LL << 20) << "the byte cap, and what the sockets held";
        EXPECT_NE(stream_text(log).find(
                      "scanner_abort: the device is still sending, closing the channel\n"),
                  std::string::npos);
        fclose(log);
        // With the channel closed by the abort, the unlock fails as it does when none was ever
        // opened.
        EXPECT_EQ(scanner_unlock(), STATUS_Timeout) << "nothing more goes to the device";
        scanner_close();
    }
}

// Fixes the results that callers get without a connection. Commands that need an answer report
// STATUS_Timeout, and the feeder query falls back to "paper present" as it does for an unusable
// answer.
TEST(ProtocolWithoutChannel, EveryOperationFailsAsDocumented)
{
    VELKOR_Scanner none;
    // A record of zeros describes no usable device, so the opening fails and the calls below run
    // without a channel.
    memset(&none, 0, sizeof none);
    EXPECT_FALSE(scanner_open(none));
    EXPECT_EQ(scanner_lock(), STATUS_Timeout);
    EXPECT_EQ(scanner_unlock(), STATUS_Timeout);
    EXPECT_EQ(scanner_get_adf_status(), STATUS_ADF_PAPER_EXIST);
    EXPECT_EQ(scanner_set_parameters(SCANINFO{}), STATUS_Timeout);
    // Here the command cannot be sent, so the abort fails. With a silent but connected device it
    // succeeds.
    EXPECT_FALSE(scanner_abort());
    // Start and stop report success even without a channel, so their result says nothing about the
    // connection.
    EXPECT_TRUE(scanner_start());
    EXPECT_TRUE(scanner_stop());
    ScanStatus st;
    memset(&st, 0x11, sizeof st);
    EXPECT_FALSE(scanner_get_scan_status(&st));
    char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(scanner_get_scan_data(buf, 4), 0u);
    // A negative size gives 0, the usual failure result, and is not taken as a huge unsigned
    // count.
    EXPECT_EQ(scanner_get_scan_data(buf, -1), 0u);
    scanner_close();
}

} // namespace
