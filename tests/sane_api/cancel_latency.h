/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The time a cancel takes in each phase of a job, over whichever transport
// the test program drives: from sane_tamrik_cancel to the call that answers
// CANCELLED, and from then to the end of the job (the device unlocked and
// its channel closed). The bounds asserted are generous; the measured times
// are printed as a table for the record.
#ifndef TAMRIK_TESTS_SANE_CANCEL_LATENCY_H
#define TAMRIK_TESTS_SANE_CANCEL_LATENCY_H

#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "driver/job.h"
#include "tests/sane_api/scan_session.h"

namespace scantest
{

using LatencyClock = std::chrono::steady_clock;

inline double SecondsSince(LatencyClock::time_point t)
{
    return std::chrono::duration<double>(LatencyClock::now() - t).count();
}

// One phase: the device as it behaves, what the front end does until the
// cancel, and how the cancel reaches the job.
struct LatencyPhase {
    const char *name;
    tamrik_sim::DeviceConfig config;
    Request request;
    // What runs on the front end's thread: it returns the status of the call
    // that the cancel ended (start, read or the feeding out).
    std::function<SANE_Status(Session &)> run;
    // When the cancel comes: cancel_after_ms after the moment named.
    enum Moment { kFirstLockAttempt, kPageStarted, kFrontEndReads } after;
    int cancel_after_ms;
};

// Set once ReadSlowly has read the page's first byte.
inline std::atomic<bool> &FrontEndReads()
{
    static std::atomic<bool> reads{false};
    return reads;
}

// The whole page is read; the sheets after it are fed out.
inline SANE_Status ReadSheetThenFeedOut(Session &s)
{
    Page page = s.scan();
    if (page.end != SANE_STATUS_EOF)
        return page.end;
    drv_cancelADFPages(s.handle);
    SANE_Byte buf[16];
    SANE_Int length = 0;
    return sane_tamrik_read(s.handle, buf, sizeof buf, &length);
}

// The page is read to its end, then the job is cancelled between sheets:
// the front end looks every millisecond, and the first read after the
// cancel answers CANCELLED.
inline SANE_Status ReadSheetThenWait(Session &s)
{
    Page page = s.scan();
    if (page.end != SANE_STATUS_EOF)
        return page.end;
    const auto until = LatencyClock::now() + std::chrono::seconds(10);
    SANE_Status status = SANE_STATUS_EOF;
    while (status == SANE_STATUS_EOF && LatencyClock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SANE_Byte buf[16];
        SANE_Int length = 0;
        status = sane_tamrik_read(s.handle, buf, sizeof buf, &length);
    }
    return status;
}

// A front end that reads a byte at a time, a millisecond apart, while the
// reader decodes and scales at full speed.
inline SANE_Status ReadSlowly(Session &s)
{
    SANE_Status status = s.start();
    while (status == SANE_STATUS_GOOD) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SANE_Byte byte;
        SANE_Int length = 0;
        status = sane_tamrik_read(s.handle, &byte, 1, &length);
        if (status == SANE_STATUS_GOOD && length > 0)
            FrontEndReads() = true;
    }
    return status;
}

// Runs a phase and reports the two times; `open` makes the device and the
// handle, `model` is its device.
struct LatencyResult {
    double to_cancelled = -1, to_unlocked = -1;
};

inline LatencyResult MeasureCancel(const LatencyPhase &phase, Session &s,
                                   tamrik_sim::DeviceModel &model)
{
    LatencyResult r;
    s.set(phase.request);
    FrontEndReads() = false;
    LatencyClock::time_point cancelled_at{};
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        const auto until = LatencyClock::now() + std::chrono::seconds(20);
        auto come = [&] {
            switch (phase.after) {
            case LatencyPhase::kFirstLockAttempt:
                return model.lock_attempts() >= 1;
            case LatencyPhase::kPageStarted:
                return model.pages_started() >= 1;
            default:
                return FrontEndReads().load();
            }
        };
        while (!come() && LatencyClock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(phase.cancel_after_ms));
        cancelled_at = LatencyClock::now();
        cancelled = true;
        sane_tamrik_cancel(s.handle);
    });
    const SANE_Status status = phase.run(s);
    const auto answered = LatencyClock::now();
    canceller.join();
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(status, SANE_STATUS_CANCELLED);
    r.to_cancelled = std::chrono::duration<double>(answered - cancelled_at).count();
    EXPECT_TRUE(JobEnds(30));
    r.to_unlocked = SecondsSince(answered);
    EXPECT_FALSE(model.locked());
    // Generous bounds: the times themselves are printed for the record.
    EXPECT_LT(r.to_cancelled, 2.0);
    EXPECT_LT(r.to_unlocked, 15.0);
    return r;
}

inline void PrintLatency(const char *link, const char *phase, const LatencyResult &r)
{
    printf("cancel latency | %-4s | %-34s | to CANCELLED %6.3f s | then to unlocked %6.3f s\n",
           link, phase, r.to_cancelled, r.to_unlocked);
    fflush(stdout);
}

// The driver's waits as the device has them (2 s between lock attempts, 30 s
// polls) while it lives, the tests' short ones again after.
class DeviceTiming
{
  public:
    DeviceTiming()
    {
        static const tamrik::DriverTiming device = {2000000u, 30};
        tamrik::SetDriverTiming(&device);
    }
    ~DeviceTiming()
    {
        static const tamrik::DriverTiming test = {1000u, 10};
        tamrik::SetDriverTiming(&test);
    }
    DeviceTiming(const DeviceTiming &) = delete;
    DeviceTiming &operator=(const DeviceTiming &) = delete;
};

// The phases, one device behaviour each.
inline std::vector<LatencyPhase> LatencyPhases()
{
    using tamrik_sim::DeviceConfig;
    using tamrik_sim::Fault;
    using tamrik_sim::FaultKind;
    std::vector<LatencyPhase> phases;
    auto scan = [](Session &s) { return s.scan_to_end(); };
    const Request flatbed{"Flatbed", "Gray", 300, {0, 0, 100, 100}};
    const Request feeder{"Automatic Document Feeder", "Gray", 150, {0, 0, 150, 150}};
    {
        DeviceConfig c;
        c.busy_locks = 1000;
        phases.push_back(
            {"busy retries (2 s apart)", c, flatbed, scan, LatencyPhase::kFirstLockAttempt, 1000});
    }
    {
        DeviceConfig c;
        c.faults.push_back(Fault{FaultKind::Silence, 1, 0, 40});
        phases.push_back({"status poll of a silent printer", c, flatbed, scan,
                          LatencyPhase::kPageStarted, 1000});
    }
    {
        DeviceConfig c;
        c.block_size = 4096;
        c.pace_ms = 100;
        phases.push_back(
            {"transfer (paced page)", c, flatbed, scan, LatencyPhase::kPageStarted, 1000});
    }
    {
        DeviceConfig c;
        // Color A4 at 400 dpi, scaled from 600: the reader decodes and
        // scales for a while after the last block.
        phases.push_back({"decoding and scaling",
                          c,
                          {"Flatbed", "Color", 400, {0, 0, 210, 297}},
                          ReadSlowly,
                          LatencyPhase::kFrontEndReads,
                          0});
    }
    {
        DeviceConfig c;
        c.sheets = 3;
        phases.push_back({"between feeder sheets", c, feeder, ReadSheetThenWait,
                          LatencyPhase::kPageStarted, 500});
    }
    {
        DeviceConfig c;
        c.sheets = 5;
        c.block_size = 4096;
        c.pace_ms = 20;
        phases.push_back({"feeding out the feeder", c, feeder, ReadSheetThenFeedOut,
                          LatencyPhase::kPageStarted, 1500});
    }
    return phases;
}

} // namespace scantest

#endif
