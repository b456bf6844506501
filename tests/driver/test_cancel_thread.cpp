/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The cancel flag crosses threads: sane_tamrik_cancel may set it on its own
// thread while the page is transferred on the front end's. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/driver/driver_fixture.h"

namespace
{

using drvtest::FileBytes;
using drvtest::Link;
using drvtest::PatternPage;
using drvtest::SimDevice;
using drvtest::WithFaults;

off_t FileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class CancelFromAnotherThread : public drvtest::DriverTest,
                                public ::testing::WithParamInterface<Link>
{
};

// A slow page: after two blocks of 1000 bytes the device pauses for 1 s. The
// other thread cancels once those two blocks are in the file; the transfer
// stops at its next look at the flag, and the job is aborted and unlocked.
TEST_P(CancelFromAnotherThread, StopsASlowPageAtTheNextLook)
{
    tamrik_sim::DeviceConfig config;
    config.block_size = 1000;
    SimDevice dev(GetParam(), WithFaults(config, {"silence@1.2=1"}));
    const Bytes page = PatternPage(20000);
    dev.model().set_next_page(page);
    const std::string file = path("page.jpg");
    ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_start(page_params(ScanSource_Flatbed, Gray, 150, 200, 150)), SCAN_STATUS_GOOD);

    bool canceled = false; // a plain flag, as in the SANE handle
    std::thread canceller([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (FileSize(file) < 2000 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tamrik::StoreFlag(&canceled, true);
    });
    const SCAN_RESULT r = Drv_scan2File(file.c_str(), &canceled);
    canceller.join();

    EXPECT_EQ(r.scan_status, SCAN_STATUS_CANCELLED);
    EXPECT_EQ(r.adf_status, STATUS_ADF_PAPER_EMPTY);
    const Bytes got = FileBytes(file);
    EXPECT_GE(got.size(), 2000u);
    EXPECT_LE(got.size(), 3000u) << "one more block at most after the flag";
    EXPECT_EQ(got, Bytes(page.begin(), page.begin() + static_cast<long>(got.size())));
    EXPECT_EQ(Drv_cancel(), SCAN_STATUS_GOOD);
    EXPECT_EQ(dev.command_ids(), "l i a u");
    EXPECT_FALSE(dev.model().locked());
}

// The flag set at any moment of a fast page: either the page ended first
// and is whole, or the transfer stopped and the file is the page's start.
TEST_P(CancelFromAnotherThread, AtAnyMomentTheFileIsThePageOrItsStart)
{
    for (int delay_us : {0, 300, 1000, 3000, 10000}) {
        SCOPED_TRACE(delay_us);
        tamrik_sim::DeviceConfig config;
        config.block_size = 512;
        SimDevice dev(GetParam(), config);
        const Bytes page = PatternPage(400000);
        dev.model().set_next_page(page);
        const std::string file = path("page.jpg");
        ASSERT_EQ(Drv_open(dev.record()), SCAN_STATUS_GOOD);
        ASSERT_EQ(Drv_start(page_params(ScanSource_Flatbed, Gray, 150, 200, 150)),
                  SCAN_STATUS_GOOD);
        bool canceled = false;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            tamrik::StoreFlag(&canceled, true);
        });
        const SCAN_RESULT r = Drv_scan2File(file.c_str(), &canceled);
        canceller.join();
        const Bytes got = FileBytes(file);
        EXPECT_EQ(got, Bytes(page.begin(), page.begin() + static_cast<long>(got.size())));
        if (r.scan_status == SCAN_STATUS_GOOD) {
            EXPECT_EQ(got.size(), page.size());
        } else {
            EXPECT_EQ(r.scan_status, SCAN_STATUS_CANCELLED);
        }
        // A page that is over has nothing left to abort.
        EXPECT_EQ(got.size() == page.size() ? Drv_close() : Drv_cancel(), SCAN_STATUS_GOOD);
        EXPECT_FALSE(dev.model().locked());
    }
}

INSTANTIATE_TEST_SUITE_P(Links, CancelFromAnotherThread, ::testing::Values(Link::Tcp, Link::Usb),
                         drvtest::LinkName);

} // namespace
