/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Job control against the simulated scanner, over loopback TCP and over the
// emulated USB device alike: each table line says what the device does and
// what the driver must make of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/timings.h"
#include "tests/driver/driver_fixture.h"
#include "tests/transport/net/loopback.h"

namespace
{

using drvtest::ChannelClosed;
using drvtest::FileBytes;
using drvtest::Link;
using drvtest::PatternPage;
using drvtest::SimDevice;
using drvtest::WithFaults;
using tamrik_sim::DeviceConfig;

// Runs scan jobs against a simulated device and compares the returned status, the log text and the
// order of the commands that the device received. Most cases follow one path: configure a device,
// open it, start a page, read it into a file or in bands, then close or cancel. Scripted answers
// replace the device's own for one command, and faults strike at a chosen block, so a row fails at
// one step while the steps before it run normally. The job functions take no handle: the open
// channel is state that they share, so the order of the calls matters.
constexpr uid_t kNobody = 65534;
constexpr STATUS_ADF kEmpty = STATUS_ADF_PAPER_EMPTY;
constexpr STATUS_ADF kPaper = STATUS_ADF_PAPER_EXIST;

// Shared by the jobs here; the start test checks that 150 reaches the device as nYExtent.
const VELKOR_ScanParam kFlatbedGray = page_params(ScanSource_Flatbed, Gray, 150, 200, 150);

// Turns each text into one whole answer, in order. An empty list scripts nothing, which leaves the
// device to answer for itself.
std::vector<Bytes> Answers(const std::vector<const char *> &texts)
{
    std::vector<Bytes> out;
    for (const char *t : texts)
        out.push_back(hex(t));
    return out;
}

// A number as two upper-case hexadecimal digits, as the driver logs codes.
std::string Hex2(int value)
{
    // Two digits are a minimum, not a limit: 107 gives "6B", and even a negative int needs only
    // eight digits, which fit with the terminator.
    char buf[16];
    snprintf(buf, sizeof buf, "%02X", value);
    return buf;
}

// The parameter is the link, so a TEST_P body runs once over TCP and once over USB and branches on
// GetParam() where the two differ.
class JobControl : public drvtest::DriverTest, public ::testing::WithParamInterface<Link>
{
};

// --- Drv_open ---------------------------------------------------------------

TEST_P(JobControl, OpenLocksOrSaysWhyNot)
{
    // Only busy (code 2) and warming up (code 3) lead to retries by pause, and only running out of
    // them closes the channel. One busy and two warm-up answers need 1 + 2 + 1 = 4 locks; a device
    // that stays busy sees the first attempt and 30 retries, 31 in all. In the jam and cover rows
    // the third byte decides: 0x0F is logged as 0x6B, 0x0E as 0x6A.
    const struct {
        const char *device;
        int busy, warmup;                // lock attempts answered busy, then warming up
        std::vector<const char *> locks; // scripted lock answers, before the device's own
        SCAN_Status result;
        size_t lock_commands;
        bool left_open;
        int first_code; // logged by "scanner_lock return 0x%02X"
    } cases[] = {
        // clang-format off
        {"ready at once",                           0,    0,    {},
         SCAN_STATUS_GOOD,         1, true,  0x00},
        {"busy once, warming up twice, then ready", 1,    2,    {},
         SCAN_STATUS_GOOD,         4, true,  0x02},
        {"busy through the last retry",             1000, 0,    {},
         SCAN_STATUS_DEVICE_BUSY, 31, false, 0x02},
        {"warming up through the last retry",       0,    1000, {},
         SCAN_STATUS_DEVICE_BUSY, 31, false, 0x03},
        {"feeder jammed",                           0,    0,    {"73 00 0F 00 00 00 00 00"},
         SCAN_STATUS_JAMMED,       1, true,  0x6B},
        {"feeder cover open",                       0,    0,    {"73 00 0E 00 00 00 00 00"},
         SCAN_STATUS_COVER_OPEN,   1, true,  0x6A},
        {"powered off",                             0,    0,    {"73 04 00 00 00 00 00 00"},
         SCAN_STATUS_DEVICE_BUSY,  1, true,  0x04},
        {"answer of unknown kind",                  0,    0,    {"78 00 00 00 00 00 00 00"},
         SCAN_STATUS_DEVICE_BUSY,  1, true,  0x0F},
        // A lock never answers so: these are an abort's late answers (the
        // page end, then an unlock's), dropped, and the lock goes again.
        {"the late answers of an abort and an unlock", 0, 0,
         {"73 09 00 00 00 00 00 00 73 00 00 00 00 00 00 00"},
         SCAN_STATUS_GOOD,         2, true,  0x09},
        {"a code the driver gives no meaning",      0,    0,    {"73 08 00 00 00 00 00 00"},
         SCAN_STATUS_GOOD,         1, true,  0x08},
        // clang-format on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        DeviceConfig config;
        // A count of 1000 is far beyond the 31 attempts, so such a device never becomes ready
        // within a row.
        config.busy_locks = c.busy;
        config.warmup_locks = c.warmup;
        SimDevice dev(GetParam(), config);
        dev.model().script(VELKOR_CMD_LOCK, Answers(c.locks));
        EXPECT_EQ(Drv_open(dev.record()), c.result);
        EXPECT_EQ(static_cast<size_t>(dev.model().lock_attempts()), c.lock_commands);
        // Looks for the code of the first answer; in rows with retries, later answers log other
        // codes.
        EXPECT_TRUE(logged("scanner_lock return 0x" + Hex2(c.first_code) + "\n")) << messages();
        if (GetParam() == Link::Tcp) {
            EXPECT_EQ(static_cast<size_t>(dev.connections()), c.lock_commands)
                << "every retry reconnects";
        }
        // An open that failed on a jam, an open cover or a powered-off device still leaves the
        // channel open.
        EXPECT_EQ(ChannelClosed(), !c.left_open);
    }
}

TEST_P(JobControl, OpenOfADeviceThatIsNotThere)
{
    // A device is present, but the record is changed to name another one: a refusing port over
    // TCP, an unknown serial over USB. The lock count of 0 below shows that the driver did not
    // fall back on the device that exists.
    SimDevice dev(GetParam());
    VELKOR_Scanner gone = dev.record();
    // Held until the end of the test, so that the port number stays taken while the open is tried.
    const Fd refusing = refusing_loopback_port();
    if (GetParam() == Link::Tcp)
        gone.port = local_port(refusing.get());
    else
        strcpy(gone.serial, "NO-SUCH-SERIAL");
    EXPECT_EQ(Drv_open(gone), SCAN_STATUS_ACCESS_DENIED);
    EXPECT_EQ(dev.model().lock_attempts(), 0);
}

// The real pause: two rounds of close, 2 s, reconnect, lock.
TEST_P(JobControl, BusyTwiceThenReadyWaitsTwoSecondsPerRetry)
{
    // Drops the shortened waits, since this test measures the real ones.
    tamrik::SetDriverTiming(nullptr);
    DeviceConfig config;
    config.busy_locks = 2;
    SimDevice dev(GetParam(), config);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Two busy answers cost two pauses of 2 s, so less than 4 s means that a pause was skipped.
    // The upper bound leaves 3 s for slow machines; the number of retries is checked by the lock
    // count.
    EXPECT_GE(seconds, 4.0);
    EXPECT_LT(seconds, 7.0);
    EXPECT_EQ(dev.model().lock_attempts(), 3);
    EXPECT_TRUE(dev.model().locked());
    if (GetParam() == Link::Tcp) {
        EXPECT_EQ(dev.connections(), 3);
    }
    EXPECT_EQ(Drv_close(), SCAN_STATUS_GOOD);
    // One letter stands for one command, in the order received: here three locks, then the unlock.
    EXPECT_EQ(dev.command_ids(), "l l l u");
}

// --- Drv_start, Drv_close, Drv_cancel, Drv_get_adf_status --------------------

TEST_P(JobControl, StartMapsTheAnswerToTheScanInformation)
{
    // The same code can mean different things to different commands: 3 makes an open retry, but
    // here it counts as a good start. Code 8 is good as well, and an answer that starts with 78 is
    // logged as 15 and reported as busy.
    const struct {
        const char *answer;
        SCAN_Status result;
        int code; // logged by "scanner_set_parameters return %d"
    } cases[] = {
        {"73 00 00 00 00 00 00 00", SCAN_STATUS_GOOD, 0},
        {"73 02 00 00 00 00 00 00", SCAN_STATUS_DEVICE_BUSY, 2},
        {"73 03 00 00 00 00 00 00", SCAN_STATUS_GOOD, 3},
        {"73 04 00 00 00 00 00 00", SCAN_STATUS_DEVICE_BUSY, 4},
        {"73 09 00 00 00 00 00 00", SCAN_STATUS_CANCELLED, 9},
        {"73 08 00 00 00 00 00 00", SCAN_STATUS_GOOD, 8},
        {"78 00 00 00 00 00 00 00", SCAN_STATUS_DEVICE_BUSY, 15},
        {"73 00 0E 00 00 00 00 00", SCAN_STATUS_COVER_OPEN, 106},
        {"73 00 0F 00 00 00 00 00", SCAN_STATUS_JAMMED, 107},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        SimDevice dev(GetParam());
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        // Scripted for the scan information alone, so the lock before it gets the device's own
        // answer.
        dev.model().script(VELKOR_CMD_SCANINFO, {hex(c.answer)});
        EXPECT_EQ(Drv_start(kFlatbedGray), c.result);
        EXPECT_TRUE(logged("scanner_set_parameters return " + std::to_string(c.code) + "\n"))
            << messages();
        // A single i in each row shows that a refused start is not sent again, not even after a
        // busy answer.
        EXPECT_EQ(dev.command_ids(), "l i");
        // The parameters must have arrived even when the answer turned the job down.
        EXPECT_EQ(dev.model().last_scan_info().nYExtent, 150u);
    }
}

TEST_P(JobControl, CloseUnlocksAndClosesWhateverTheUnlockSays)
{
    // The unlock is tried at most three times. A jam or an open cover ends the attempts at once,
    // while codes 2, 8 and 9 lead to another try. Code 8 is thus retried here, although an open
    // and a start accept it. After three failures the last answer decides the result: busy for 2,
    // cancelled for 9.
    const struct {
        const char *device;
        std::vector<const char *> unlocks;
        SCAN_Status result;
        const char *commands;
    } cases[] = {
        {"unlocks", {}, SCAN_STATUS_GOOD, "l u"},
        {"jammed", {"73 00 0F 00 00 00 00 00"}, SCAN_STATUS_JAMMED, "l u"},
        {"cover open", {"73 00 0E 00 00 00 00 00"}, SCAN_STATUS_COVER_OPEN, "l u"},
        {"unlocks at the second attempt", {"73 08 00 00 00 00 00 00"}, SCAN_STATUS_GOOD, "l u u"},
        {"busy three times",
         {"73 02 00 00 00 00 00 00", "73 02 00 00 00 00 00 00", "73 02 00 00 00 00 00 00"},
         SCAN_STATUS_DEVICE_BUSY,
         "l u u u"},
        {"scan stopped three times",
         {"73 09 00 00 00 00 00 00", "73 09 00 00 00 00 00 00", "73 09 00 00 00 00 00 00"},
         SCAN_STATUS_CANCELLED,
         "l u u u"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        SimDevice dev(GetParam());
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        dev.model().script(VELKOR_CMD_UNLOCK, Answers(c.unlocks));
        EXPECT_EQ(Drv_close(), c.result);
        EXPECT_EQ(dev.command_ids(), c.commands);
        // The channel must be closed even when the unlock failed, or a job that went wrong would
        // keep the device from the next open.
        EXPECT_TRUE(ChannelClosed());
        EXPECT_TRUE(logged("Run into Drv_close\n"));
    }
}

TEST_P(JobControl, CancelAbortsTheRunningPageThenUnlocks)
{
    // Compare the busy row with the one for closing: three busy answers make Drv_close report
    // busy, but Drv_cancel reports success. Three powered-off answers still come back as busy.
    const struct {
        const char *device;
        std::vector<const char *> unlocks;
        SCAN_Status result;
    } cases[] = {
        {"unlocks", {}, SCAN_STATUS_GOOD},
        {"jammed", {"73 00 0F 00 00 00 00 00"}, SCAN_STATUS_JAMMED},
        {"cover open", {"73 00 0E 00 00 00 00 00"}, SCAN_STATUS_COVER_OPEN},
        {"busy three times",
         {"73 02 00 00 00 00 00 00", "73 02 00 00 00 00 00 00", "73 02 00 00 00 00 00 00"},
         SCAN_STATUS_GOOD},
        {"powered off three times",
         {"73 04 00 00 00 00 00 00", "73 04 00 00 00 00 00 00", "73 04 00 00 00 00 00 00"},
         SCAN_STATUS_DEVICE_BUSY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        DeviceConfig config;
        config.block_size = 1000;
        SimDevice dev(GetParam(), config);
        // The page has 50 blocks and none has been read, so the cancel meets a page that is still
        // under way.
        dev.model().set_next_page(PatternPage(50000));
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
        dev.model().script(VELKOR_CMD_UNLOCK, Answers(c.unlocks));
        EXPECT_EQ(Drv_cancel(), c.result);
        const std::string ids = dev.command_ids();
        // Only the first seven characters are compared, because the rows whose unlock is repeated
        // go on with further u commands.
        EXPECT_EQ(ids.substr(0, 7), "l i a u") << ids;
        EXPECT_TRUE(ChannelClosed());
    }
}

// A page the driver gave up on its way (a poll that timed out) would go on
// after the unlock, into the answers of whoever comes next: the close aborts
// it first. A page whose end was read is not aborted. Either way the device
// ends unlocked and the next job gets its page whole.
TEST_P(JobControl, CloseStopsAPageGivenUpOnItsWay)
{
    // result belongs to the page and closed to the Drv_close after it. The two are independent: a
    // page that ended with flag 15 is an I/O error, yet its end was read, so the close sends no
    // abort and succeeds.
    const struct {
        const char *page;
        std::vector<const char *> faults;
        SCAN_Status result;
        SCAN_Status closed;
        const char *commands;
    } cases[] = {
        {"read to its end", {}, SCAN_STATUS_GOOD, SCAN_STATUS_GOOD, "l i u"},
        // Silent past the read's time-out: the close does not wait for the
        // unlock's answer, which comes once the device is back.
        {"given up in mid-page",
         {"silence@1.mid=5"},
         SCAN_STATUS_IO_ERROR,
         SCAN_STATUS_DEVICE_BUSY,
         "l i a u"},
        {"ended by the device with flag 15",
         {"bad-page-end@1.mid=15"},
         SCAN_STATUS_IO_ERROR,
         SCAN_STATUS_GOOD,
         "l i u"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        DeviceConfig config;
        config.block_size = 1000;
        SimDevice dev(GetParam(), WithFaults(config, c.faults));
        dev.model().set_next_page(PatternPage(20000));
        const std::string file = path("page.jpg");
        bool canceled = false;
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
        EXPECT_EQ(Drv_scan2File(file.c_str(), &canceled).scan_status, c.result);
        EXPECT_EQ(Drv_close(), c.closed);
        EXPECT_EQ(dev.command_ids(), c.commands);
        EXPECT_FALSE(dev.model().locked());
        EXPECT_TRUE(ChannelClosed());

        // The second job uses the same device and the same file. The faults name page 1 and do not
        // strike again, and the 5000 bytes must replace up to 20000 from the first page, so stale
        // bytes in the channel or in the file would show.
        const Bytes next = PatternPage(5000);
        dev.model().set_next_page(next);
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
        EXPECT_EQ(Drv_scan2File(file.c_str(), &canceled).scan_status, SCAN_STATUS_GOOD);
        EXPECT_EQ(FileBytes(file), next);
        EXPECT_EQ(Drv_close(), SCAN_STATUS_GOOD);
    }
}

// A device that has gone silent for good: the page fails at the read's
// time-out, and the close waits for no drain, only for the answers of one
// abort and one unlock, briefly each. Drv_cancel does the same.
TEST_P(JobControl, ASilentDeviceIsLetGoAtOnce)
{
    // Taken from the timing in force, so the limit below follows the configured wait instead of
    // repeating its number.
    const int answer_s = tamrik::Timing().silent_answer_s;
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "closed");
        DeviceConfig config;
        config.block_size = 1000;
        // The silence of 30 s is meant to outlast both the read and the close, so no late answer
        // can help the driver out.
        SimDevice dev(GetParam(), WithFaults(config, {"silence@1.mid=30"}));
        dev.model().set_next_page(PatternPage(20000));
        const std::string file = path("page.jpg");
        bool canceled = false;
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Drv_scan2File(file.c_str(), &canceled).scan_status, SCAN_STATUS_IO_ERROR);
        const auto read_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count();
        // The read must have waited for its time-out, with one second of tolerance, rather than
        // failed early for another reason.
        EXPECT_GE(read_ms, (kShortWaits.scan_timeout_seconds - 1) * 1000);
        // The clock starts again, so the read's time-out does not count against the close.
        t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(cancel ? Drv_cancel() : Drv_close(), SCAN_STATUS_DEVICE_BUSY);
        const auto close_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count();
        // One wait for the abort and one for the unlock, plus 1.5 s of slack. If silent_answer_s
        // were 1, the limit would be 3500 ms.
        EXPECT_LT(close_ms, 2 * answer_s * 1000 + 1500) << "the abort's drain or an unlock retry";
        // A single u: an unlock that gets no answer from a silent device is not repeated, unlike
        // the busy answers in the close test.
        EXPECT_EQ(dev.command_ids(), "l i a u");
        EXPECT_TRUE(logged("it is let go without waiting for it")) << messages();
        EXPECT_TRUE(ChannelClosed());
    }
}

// A device that ignores the abort and keeps sending: the drain gives up at
// its byte cap and closes the channel. Over the network the closed
// connection releases the lock; over USB it does not, so the channel is
// opened again (dropping what the device still sends) and the unlock
// follows. Either way the device ends unlocked and the next job works.
TEST_P(JobControl, CancelOfADeviceThatSendsOnLeavesItUnlocked)
{
    SimDevice dev(GetParam(), WithFaults({}, {"chatter@1.0=6"}));
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
    // The result is left unchecked; the log, the closed channel and the released lock are what
    // this test is about.
    Drv_cancel();
    EXPECT_TRUE(logged("scanner_abort: the device is still sending, closing the channel\n"))
        << messages();
    EXPECT_TRUE(ChannelClosed());
    // The network device learns of the closed connection when its next
    // block does not go out.
    for (int i = 0; i < 200 && dev.model().locked(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(dev.model().locked());
    // Only USB needs the unlock command, so the command order and the message about reopening are
    // checked there alone.
    if (GetParam() == Link::Usb) {
        EXPECT_EQ(dev.command_ids(), "l i a u");
        EXPECT_TRUE(logged("its channel is opened again to unlock")) << messages();
    }

    // A whole second page shows that nothing the device went on sending is left to be mistaken for
    // the new job's answers.
    const Bytes next = PatternPage(5000);
    dev.model().set_next_page(next);
    const std::string file = path("page.jpg");
    bool canceled = false;
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
    EXPECT_EQ(Drv_scan2File(file.c_str(), &canceled).scan_status, SCAN_STATUS_GOOD);
    EXPECT_EQ(FileBytes(file), next);
    EXPECT_EQ(Drv_close(), SCAN_STATUS_GOOD);
}

TEST_P(JobControl, CancelThatCannotSendTheAbortOnlyCloses)
{
    SimDevice dev(GetParam());
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    // Closes the channel behind the job's back, so the abort has no way out. The cancel must still
    // succeed, and the device sees nothing after the lock.
    scanner_close();
    EXPECT_EQ(Drv_cancel(), SCAN_STATUS_GOOD);
    EXPECT_EQ(dev.command_ids(), "l");
}

TEST_P(JobControl, FeederState)
{
    // An answer that is not valid counts as paper present, not as an empty feeder. The jammed row
    // has no sheets, so its result can only come from the scripted answer.
    const struct {
        const char *device;
        int sheets;
        const char *answer; // scripted, or null for the device's own
        STATUS_ADF result;
    } cases[] = {
        {"two sheets", 2, nullptr, STATUS_ADF_PAPER_EXIST},
        {"empty", 0, nullptr, STATUS_ADF_PAPER_EMPTY},
        {"jammed", 0, "73 00 0F 00 00 00 00 00", STATUS_ADF_JAM},
        {"no valid answer", 0, "73 05 00 00 00 00 00 00", STATUS_ADF_PAPER_EXIST},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        DeviceConfig config;
        config.sheets = c.sheets;
        SimDevice dev(GetParam(), config);
        if (c.answer != nullptr)
            dev.model().script(VELKOR_CMD_ADF, {hex(c.answer)});
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        EXPECT_EQ(Drv_get_adf_status(), c.result);
        // The feeder is asked once, even when the answer is not valid.
        EXPECT_EQ(dev.command_ids(), "l f");
        EXPECT_TRUE(logged("Run into Drv_get_adf_status\n"));
    }
}

// --- Drv_scan2File ----------------------------------------------------------

struct PageCase {
    const char *device;
    // Page and block size together give the blocks: 1500 bytes in blocks of 1000 arrive as 1000
    // and 500.
    size_t page_size;
    size_t block_size;
    int sheets;
    std::vector<const char *> faults;
    SCAN_RESULT result;
    size_t file_size; // the page's first bytes that the file holds afterwards
    const char *log;  // a message that must be logged, or ""
};

// clang-format off
const PageCase kPages[] = {
    {"blocks of 1000 and 500, then the page end with paper left",
     1500,   1000,  1, {},                            {SCAN_STATUS_GOOD,      kPaper}, 1500,
     "Page End. adf status=0x01\n"},
    {"the page end at once, no paper",
     0,      1000,  0, {},                            {SCAN_STATUS_GOOD,      kEmpty}, 0,
     "Page End without data. adf status=0x00\n"},
    {"a page end with flag 9 (scan stopped)",
     1500,   1000,  1, {"bad-page-end=9"},            {SCAN_STATUS_CANCELLED, kEmpty}, 1500, ""},
    {"a page end with flag 15 (error)",
     1500,   1000,  1, {"bad-page-end=15"},           {SCAN_STATUS_IO_ERROR,  kEmpty}, 1500, ""},
    {"one block of 100 000 bytes, larger than the buffer, then the rest",
     150000, 32768, 0, {"oversize-block@1.0=100000"}, {SCAN_STATUS_GOOD,      kEmpty}, 150000,
     "Page End. adf status=0x00\n"},
    {"silent for longer than the time-out after two blocks",
     5000,   1000,  0, {"silence@1.2=5"},             {SCAN_STATUS_IO_ERROR,  kEmpty}, 2000, ""},
    {"the line drops after two blocks",
     5000,   1000,  0, {"drop@1.2"},                  {SCAN_STATUS_IO_ERROR,  kEmpty}, 2000, ""},
    {"a block of 2^31 bytes announced (a negative size) and none sent",
     5000,   1000,  0, {"huge-block@1.1"},            {SCAN_STATUS_GOOD,      kEmpty}, 5000, ""},
    {"a record of unknown kind between two blocks",
     5000,   1000,  0, {"wrong-first-byte@1.1"},      {SCAN_STATUS_GOOD,      kEmpty}, 5000, ""},
};
// clang-format on

TEST_P(JobControl, PageIntoTheFile)
{
    for (const PageCase &c : kPages) {
        SCOPED_TRACE(c.device);
        DeviceConfig config;
        config.block_size = c.block_size;
        config.sheets = c.sheets;
        SimDevice dev(GetParam(), WithFaults(config, c.faults));
        const Bytes page = PatternPage(c.page_size);
        dev.model().set_next_page(page);
        const std::string file = path("page.jpg");
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
        bool canceled = false;
        const SCAN_RESULT r = Drv_scan2File(file.c_str(), &canceled);
        // An announced size of 2^31 is negative as a signed 32-bit number. The file transfer
        // passes over it and still gets the whole page, whereas Drv_scanBand reports an I/O error
        // for it.
        EXPECT_EQ(r.scan_status, c.result.scan_status);
        // Paper is reported only with a good page: the rows that end with flag 9 or 15 have a
        // sheet left, yet they expect an empty feeder.
        EXPECT_EQ(r.adf_status, c.result.adf_status);
        // After a failure the file keeps what had arrived, and it must be the exact start of the
        // page, without gaps or repeated blocks.
        EXPECT_EQ(FileBytes(file), Bytes(page.begin(), page.begin() + c.file_size));
        EXPECT_TRUE(logged(c.log)) << messages();
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Removed so that the next row sees the file created anew; otherwise its mode could be
        // left over from this row.
        unlink(file.c_str());
    }
}

TEST_P(JobControl, PageWithTheCancelFlagAlreadySet)
{
    SimDevice dev(GetParam());
    const std::string file = path("page.jpg");
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
    // Set before the transfer begins, so the flag has to be looked at before the first poll and
    // not only between blocks.
    bool canceled = true;
    const SCAN_RESULT r = Drv_scan2File(file.c_str(), &canceled);
    EXPECT_EQ(r.scan_status, SCAN_STATUS_CANCELLED);
    EXPECT_EQ(r.adf_status, STATUS_ADF_PAPER_EMPTY);
    EXPECT_TRUE(FileBytes(file).empty());
    // Nothing was polled: the page's first block is still there to be read.
    ScanStatus next;
    // Zeroed first, so that the values checked below must come from the poll.
    memset(&next, 0, sizeof next);
    ASSERT_TRUE(scanner_get_scan_status_time(&next, 2));
    EXPECT_EQ(next.status, ScanStatus_Scanning);
    EXPECT_GT(next.data_size, 0);
}

// --- Drv_scanBand -----------------------------------------------------------

TEST_P(JobControl, BandsAreThePageInOrderAndNeverLargerThanTheCapacity)
{
    // A block larger than the band capacity is handed out in pieces: 100000 = 3 x 32768 + 1696.
    // The end of the page is a call of its own that returns EOF with no data, and a page end with
    // flag 15 and no data counts as EOF too.
    const struct {
        const char *device;
        size_t page_size;
        size_t block_size;
        int sheets;
        std::vector<const char *> faults;
        std::vector<size_t> bands;
        SCAN_RESULT last;
    } cases[] = {
        // clang-format off
        {"blocks of 1000 and 500, paper left",
         1500,   1000,  1, {},                            {1000, 500},
         {SCAN_STATUS_EOF, kPaper}},
        {"one block of 100 000 bytes",
         100000, 32768, 0, {"oversize-block@1.0=100000"}, {32768, 32768, 32768, 1696},
         {SCAN_STATUS_EOF, kEmpty}},
        {"a page end with flag 15 and no data",
         0,      1000,  0, {"bad-page-end=15"},           {},
         {SCAN_STATUS_EOF, kEmpty}},
        {"silent after one block",
         5000,   1000,  0, {"silence@1.1=5"},             {1000},
         {SCAN_STATUS_IO_ERROR, kEmpty}},
        {"the line drops after one block",
         5000,   1000,  0, {"drop@1.1"},                  {1000},
         {SCAN_STATUS_IO_ERROR, kEmpty}},
        {"a block of 2^31 bytes announced",
         5000,   1000,  0, {"huge-block@1.0"},            {},
         {SCAN_STATUS_IO_ERROR, kEmpty}},
        // clang-format on
    };
    // Bytes kept behind the capacity as a tripwire for writes past its end.
    constexpr size_t kGuard = 64;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        DeviceConfig config;
        config.block_size = c.block_size;
        config.sheets = c.sheets;
        SimDevice dev(GetParam(), WithFaults(config, c.faults));
        const Bytes page = PatternPage(c.page_size);
        dev.model().set_next_page(page);
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);

        // Filled with one known value, so that a changed guard byte can be told apart.
        std::vector<char> buffer(DRV_SCAN_BAND_CAPACITY + kGuard, '\xEE');
        std::vector<size_t> bands;
        Bytes stream;
        SCAN_RESULT r;
        size_t size = 0;
        // GOOD means that a band was delivered; any other status ends the page. The limit of ten
        // keeps a driver that never ends the page from looping forever, and the longest row needs
        // four bands.
        while ((r = Drv_scanBand(buffer.data(), &size)).scan_status == SCAN_STATUS_GOOD &&
               bands.size() < 10) {
            bands.push_back(size);
            stream.insert(stream.end(), buffer.begin(), buffer.begin() + static_cast<long>(size));
        }
        EXPECT_EQ(bands, c.bands);
        // The call that ends the page must report size 0, so a caller that uses the size without
        // looking at the status gets no old bytes.
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(r.scan_status, c.last.scan_status);
        EXPECT_EQ(r.adf_status, c.last.adf_status);
        // Compares contents only up to what arrived; that enough arrived follows from the band
        // sizes checked above.
        EXPECT_EQ(stream, Bytes(page.begin(), page.begin() + static_cast<long>(stream.size())));
        EXPECT_EQ(std::string(buffer.end() - kGuard, buffer.end()), std::string(kGuard, '\xEE'))
            << "written past the band capacity";
        // The page end message is expected only when the device ended the page; a time-out or a
        // dropped line never gets that far.
        if (r.scan_status == SCAN_STATUS_EOF) {
            EXPECT_TRUE(logged("Page End. adf status=0x" + Hex2(r.adf_status) + "\n"));
        }
    }
}

// A page given up in the middle of a large block: the next page's first band
// is that page's own first bytes, not the rest of the old block.
TEST_P(JobControl, NextPageStartsWithItsOwnFirstBand)
{
    DeviceConfig config;
    // WithFaults fills a whole configuration, of which only the faults are taken over here.
    config.faults = WithFaults({}, {"oversize-block@1.0=100000"}).faults;
    SimDevice dev(GetParam(), config);
    dev.model().set_next_page(PatternPage(100000));
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
    std::vector<char> band(DRV_SCAN_BAND_CAPACITY);
    size_t size = 0;
    // Takes one band of 32768 bytes and leaves 67232 bytes of the block unread. The cancel has to
    // discard them along with the page.
    ASSERT_EQ(Drv_scanBand(band.data(), &size).scan_status, SCAN_STATUS_GOOD);
    ASSERT_EQ(size, static_cast<size_t>(DRV_SCAN_BAND_CAPACITY));
    EXPECT_EQ(Drv_cancel(), SCAN_STATUS_GOOD);

    // 3000 bytes fit into one band, so the first call must return the whole page; a remainder of
    // the old block would differ in size.
    Bytes second(3000, 0x5A);
    dev.model().set_next_page(second);
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_scanBand(band.data(), &size).scan_status, SCAN_STATUS_GOOD);
    EXPECT_EQ(Bytes(band.begin(), band.begin() + static_cast<long>(size)), second);
    EXPECT_EQ(Drv_scanBand(band.data(), &size).scan_status, SCAN_STATUS_EOF);
    EXPECT_EQ(Drv_close(), SCAN_STATUS_GOOD);
}

// Without this the TEST_P bodies would not run at all. LinkName provides the name of the link for
// each instance.
INSTANTIATE_TEST_SUITE_P(Links, JobControl, ::testing::Values(Link::Tcp, Link::Usb),
                         drvtest::LinkName);

// --- what only one link needs to show ---------------------------------------

class JobControlTcp : public drvtest::DriverTest
{
};

// Three unlocks whose answers never come, 6 s each.
TEST_F(JobControlTcp, CloseWhenEveryUnlockAnswerIsLost)
{
    SimDevice dev(Link::Tcp);
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    // Three empty answers are not the same as an empty script: each one makes the device keep
    // silent for one unlock instead of answering for itself.
    dev.model().script(VELKOR_CMD_UNLOCK, {{}, {}, {}});
    EXPECT_EQ(Drv_close(), SCAN_STATUS_DEVICE_BUSY);
    EXPECT_EQ(dev.command_ids(), "l u u u");
    EXPECT_TRUE(ChannelClosed());
}

// What may already lie at the page path. Where the driver refuses, the file
// and anything a link points at stay as they were.
TEST_F(JobControlTcp, PageFileIsOursAndPrivateOrRefused)
{
    struct Case {
        const char *at_path;
        // Prepares what lies at the path before the driver runs; it gets the directory as well,
        // because the link rows need a second name in it.
        std::function<void(const std::string &file, const std::string &dir)> make;
        bool refused;
    };
    const Case cases[] = {
        {"nothing yet, with umask 0", [](const std::string &, const std::string &) {}, false},
        {"a file of our own with old content, readable by all",
         [](const std::string &file, const std::string &) {
             // Longer than the 5000-byte page, so an old tail would remain if the file were not
             // cut to length.
             FILE *f = fopen(file.c_str(), "w");
             fputs(std::string(20000, 'o').c_str(), f);
             fclose(f);
             // Readable by all on purpose: the driver must narrow the mode to 0600 even when the
             // file already exists.
             chmod(file.c_str(), 0644);
         },
         false},
        {"a symbolic link to a file of ours",
         [](const std::string &file, const std::string &dir) {
             FILE *f = fopen((dir + "/target").c_str(), "w");
             fputs("precious", f);
             fclose(f);
             ASSERT_EQ(symlink((dir + "/target").c_str(), file.c_str()), 0);
         },
         true},
        {"a dangling symbolic link",
         [](const std::string &file, const std::string &dir) {
             // The target does not exist. Following the link would create it, which the access
             // check at the end would notice.
             ASSERT_EQ(symlink((dir + "/target").c_str(), file.c_str()), 0);
         },
         true},
        {"another user's file that everyone may write",
         [](const std::string &file, const std::string &) {
             FILE *f = fopen(file.c_str(), "w");
             fputs("theirs", f);
             fclose(f);
             // Changing the owner takes root. The file stays writable for everyone, so the refusal
             // has to come from looking at the owner and not from a failed open.
             ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
             chmod(file.c_str(), 0666);
         },
         true},
        {"a FIFO",
         [](const std::string &file, const std::string &) {
             // A plain blocking open of a FIFO for writing waits until a reader comes, and there
             // is none here: the driver must refuse without getting stuck.
             ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
         },
         true},
    };
    // One row needs root, but the whole test is skipped without it, the other rows included.
    if (geteuid() != 0)
        GTEST_SKIP() << "making another user's file needs root";
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at_path);
        // A directory for each row, so that one row's target is not found by the next.
        const std::string dir = path("case" + std::to_string(++n));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string file = dir + "/page.jpg";
        c.make(file, dir);
        struct stat before {
        };
        // lstat looks at the link itself and not at its target, so a replaced link would be
        // noticed.
        const bool existed = lstat(file.c_str(), &before) == 0;
        // Only a regular file is read; reading a FIFO here could block the test itself.
        const Bytes old = existed && S_ISREG(before.st_mode) ? FileBytes(file) : Bytes();
        const Bytes old_target = FileBytes(dir + "/target");

        SimDevice dev(Link::Tcp);
        const Bytes page = PatternPage(5000);
        dev.model().set_next_page(page);
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
        // With no umask to hide behind, the mode 0600 must come from the driver. The old mask is
        // put back right after the call.
        const mode_t saved_umask = umask(0);
        bool canceled = false;
        const SCAN_RESULT r = Drv_scan2File(file.c_str(), &canceled);
        umask(saved_umask);

        struct stat after;
        ASSERT_EQ(lstat(file.c_str(), &after), 0);
        if (c.refused) {
            EXPECT_EQ(r.scan_status, SCAN_STATUS_IO_ERROR);
            EXPECT_EQ(r.adf_status, STATUS_ADF_PAPER_EMPTY);
            EXPECT_TRUE(logged("Fail to create file " + file + "\n")) << messages();
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            // The same inode number shows that the file was left in place, not deleted and made
            // again with equal contents.
            EXPECT_EQ(after.st_ino, before.st_ino);
            if (S_ISREG(after.st_mode)) {
                EXPECT_EQ(FileBytes(file), old);
            }
            EXPECT_EQ(FileBytes(dir + "/target"), old_target);
            // The target must exist afterwards exactly if it had content before: present for the
            // link to a real file, still absent for the dangling one.
            EXPECT_EQ(access((dir + "/target").c_str(), F_OK) == 0, !old_target.empty());
        } else {
            EXPECT_EQ(r.scan_status, SCAN_STATUS_GOOD);
            EXPECT_EQ(FileBytes(file), page);
            // The mask covers the set-user-ID, set-group-ID and sticky bits too, so none of them
            // may be set.
            EXPECT_EQ(after.st_mode & 07777, 0600u);
            EXPECT_EQ(after.st_uid, geteuid());
        }
    }
}

// No device is opened: the file is created before the scanner is needed, so the missing folder
// alone decides the result.
TEST_F(JobControlTcp, PageIntoAFolderThatDoesNotExist)
{
    const std::string file = path("missing/page.jpg");
    bool canceled = false;
    const SCAN_RESULT r = Drv_scan2File(file.c_str(), &canceled);
    EXPECT_EQ(r.scan_status, SCAN_STATUS_IO_ERROR);
    EXPECT_EQ(r.adf_status, STATUS_ADF_PAPER_EMPTY);
    EXPECT_TRUE(logged("Fail to create file " + file + "\n")) << messages();
}

// The file system takes no more than 3000 bytes of the 5000-byte page (a
// full /tmp): the page is not good.
TEST_F(JobControlTcp, PageThatTheFileSystemCannotHold)
{
    SimDevice dev(Link::Tcp);
    dev.model().set_next_page(PatternPage(5000));
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_start(kFlatbedGray), SCAN_STATUS_GOOD);
    const std::string file = path("page.jpg");

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Starts as a copy of the present limits and lowers only the soft one. The hard limit stays,
    // so the old value can be restored later.
    struct rlimit small = saved;
    small.rlim_cur = 3000;
    // The default action of SIGXFSZ ends the process; once it is ignored, a write past the limit
    // fails with an error that the driver can report.
    void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool canceled = false;
    const SCAN_RESULT r = Drv_scan2File(file.c_str(), &canceled);
    // Restored before the checks, because the limit holds for every file that the test process
    // writes.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_handler);

    EXPECT_EQ(r.scan_status, SCAN_STATUS_IO_ERROR);
    EXPECT_EQ(r.adf_status, STATUS_ADF_PAPER_EMPTY);
    // The part that fitted stays in the file, so the size alone does not tell a caller that the
    // page is incomplete; the status does.
    EXPECT_EQ(FileBytes(file).size(), 3000u);
}

} // namespace
