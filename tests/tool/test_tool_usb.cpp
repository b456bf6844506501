/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// tamrik-tool against emulated USB devices: the test owns the umockdev test
// bed and the devices in it, and the tool, a process of its own, reaches them
// through the preload and UMOCKDEV_DIR of this process's environment. The
// simulated printer stands behind the scanner's interface.
#include "tests/transport/usb/usb_test_support.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "tests/transport/net/netns.h"
#include "tool/tool_process.h"
#include "tools/sim/device_model.h"
#include "tools/sim/usb_transport.h"

namespace
{

using namespace usbtest;
using tooltest::RunTool;
using tooltest::ToolProcess;
using tooltest::ToolResult;

const char kUri[] = "tamrik:usb://F2D6:3004:TM4010F-SIM-0001";

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class ToolOverUsb : public UsbTest
{
  protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        tamrik_sim::DeviceConfig config;
        config.sheets = 1;
        model_ = std::make_unique<tamrik_sim::DeviceModel>(config);
        printer_ = std::make_unique<tamrik_sim::UsbTransport>(testbed(), *model_);
    }
    void TearDown() override
    {
        printer_.reset();
        UsbTest::TearDown();
    }

    // Another printer in the first one's place (which it leaves first).
    void replace_printer(const tamrik_sim::UsbIdentity &id)
    {
        printer_->device().unplug();
        printer_.reset();
        printer_ = std::make_unique<tamrik_sim::UsbTransport>(testbed(), *model_, id);
    }

    std::string commands() const
    {
        std::string ids;
        for (const tamrik_sim::Command &c : model_->commands())
            ids += static_cast<char>(c.id);
        return ids;
    }

    std::unique_ptr<tamrik_sim::DeviceModel> model_;
    std::unique_ptr<tamrik_sim::UsbTransport> printer_;
};

// USB discovery alone; the test still moves into a network namespace of its
// own first, so that a tool that broadcast after all would reach nothing.
TEST_F(ToolOverUsb, DiscoverListsTheScannerInterface)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    // Not even loopback is up there (no `ip` under this process's preload).
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_TRUE(netns::in_own_namespace());
    const ToolResult r = RunTool({"discover", "--no-net"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(kUri) +
                         "\n"
                         "    Tamrik TM-4010f, serial TM4010F-SIM-0001, flatbed and feeder\n"
                         "    USB interface 1, bulk IN 0x81, bulk OUT 0x02\n"
                         "1 USB and 0 network scanner found\n");
}

// The doctor's USB check reads what USB discovery gives: the attached
// printer can be opened, and so one scanner can be used. (A network of the
// test's own, without loopback even, for the doctor's broadcast.)
TEST_F(ToolOverUsb, TheDoctorFindsTheUsbScanner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_TRUE(netns::in_own_namespace());
    netns::TempDir cfg, cache;
    std::ofstream(cfg.path() + "/dll.conf") << "tamrik\n";
    setenv("SANE_CONFIG_DIR", cfg.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    const char *before = getenv("LD_LIBRARY_PATH");
    const std::string saved = before != nullptr ? before : "";
    setenv("LD_LIBRARY_PATH", TAMRIK_BUILD_DIR, 1);
    const ToolResult r = RunTool({"doctor"}, 60);
    before != nullptr ? setenv("LD_LIBRARY_PATH", saved.c_str(), 1) : unsetenv("LD_LIBRARY_PATH");
    unsetenv("SANE_CONFIG_DIR");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(
        contains(r.out, std::string("ok    USB: ") + kUri + " (Tamrik TM-4010f) can be opened\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, std::string("1 scanner can be used: ") + kUri + "\n")) << r.out;
}

// The printer-class device-ID request of the device the URI names.
TEST_F(ToolOverUsb, DeviceIdOfTheNamedDevice)
{
    ToolResult r = RunTool({"device-id", kUri});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "MFG:Tamrik;MDL:TM-4010f;CMD:PCL,PWG;\n");

    r = RunTool({"device-id", "usb://F2D6:3004:OTHER"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "no USB scanner usb://F2D6:3004:OTHER is attached")) << r.err;
}

// Only printable text is a device ID: an empty or binary answer fails, and
// the bytes are shown rather than written raw. A long ID comes whole, as far
// as the tool's buffer goes.
TEST_F(ToolOverUsb, DeviceIdChecksTheAnswer)
{
    const std::string longer = [] {
        std::string t;
        while (t.size() < 8190)
            t += "MFG:Tamrik;MDL:TM-4010f;";
        t.resize(8190);
        return t;
    }();
    const struct {
        const char *name;
        std::string id; // what the device answers, after its length
        int status;
        std::string out, err; // err: a part of it
    } cases[] = {
        {"an ID of 0x2000 bytes: what the tool's 4 KiB hold", longer, 0,
         longer.substr(0, 4094) + "\n", ""},
        {"an empty ID", "", 1, "", "the device answered with an empty device ID"},
        {"a binary answer", std::string("\x01\x02MFG\x00\xFF", 7), 1, "",
         "no device ID (not printable text): 7 bytes, 01 02 4D 46 47 00 FF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tamrik_sim::UsbIdentity id;
        id.device_id = c.id;
        replace_printer(id);
        const ToolResult r = RunTool({"device-id", kUri});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
}

// A printer this user may not open (the tool runs without the right to
// pass over a node's mode, as a user does): discover lists it and says what
// to do; device-id says the same.
TEST_F(ToolOverUsb, APrinterThisUserMayNotOpen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping capabilities needs root";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_TRUE(netns::in_own_namespace());
    tamrik_sim::UsbIdentity id;
    id.readable = false;
    replace_printer(id);
    const std::vector<std::string> as_user = {"/usr/bin/setpriv",
                                              "--bounding-set=-dac_override,-dac_read_search"};
    const char advice[] = "this user may not open the device: the udev rules installed with the "
                          "backend (60-libsane-tamrik.rules) give it to the group scanner";

    ToolResult r = RunTool({"discover", "--no-net"}, 30, as_user);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, std::string(kUri) + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, advice)) << r.out;
    EXPECT_TRUE(contains(r.out, "1 USB and 0 network scanner found; this user may not open 1 of "
                                "them\n"))
        << r.out;

    r = RunTool({"device-id", kUri}, 30, as_user);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, advice)) << r.err;

    netns::TempDir cfg, cache;
    std::ofstream(cfg.path() + "/dll.conf") << "tamrik\n";
    setenv("SANE_CONFIG_DIR", cfg.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    r = RunTool({"doctor"}, 60, as_user);
    unsetenv("SANE_CONFIG_DIR");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, std::string("USB: ") + kUri +
                                    " is attached, but you may not open it; install the udev "
                                    "rules of the package and join the group scanner"))
        << r.out;
}

// Lock, feeder state and unlock over the bulk endpoints; ids in lower case
// name the same device.
TEST_F(ToolOverUsb, StatusOverTheBulkEndpoints)
{
    for (const char *uri : {kUri, "usb://f2d6:3004:TM4010F-SIM-0001"}) {
        model_->clear_record();
        const ToolResult r = RunTool({"status", uri});
        EXPECT_EQ(r.status, 0) << uri << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "tamrik:usb://F2D6:3004:TM4010F-SIM-0001\n"
                         "lock: ok (device status 0)\n"
                         "feeder: paper loaded\n"
                         "unlock: ok (device status 0)\n")
            << uri;
        EXPECT_EQ(commands(), "lfu") << uri;
    }
}

DeviceSpec simple(uint16_t vid, uint16_t pid, std::string serial, uint8_t devnum)
{
    DeviceSpec s;
    s.vid = vid;
    s.pid = pid;
    s.manufacturer = "Maker";
    s.product = "Model";
    s.serial = std::move(serial);
    s.interfaces = {{0xFF, 0, 0, {{0x81}, {0x02}}, ""}};
    s.devnum = devnum;
    s.port = devnum;
    return s;
}

// The printer present at the start arrives at once; a catalogued device
// plugged in later arrives and leaves; a model of a listed vendor that the
// catalogue does not know is never reported.
TEST_F(ToolOverUsb, WatchReportsArrivalsAndDepartures)
{
    ToolProcess watch;
    ASSERT_TRUE(watch.start({"watch"}));
    ASSERT_TRUE(watch.wait_for_line("^arrived  usb F2D6:3004 TM-4010f, serial TM4010F-SIM-0001, "
                                    "tamrik:usb://F2D6:3004:TM4010F-SIM-0001$",
                                    10))
        << watch.out();
    {
        EmulatedUsbDevice unknown(testbed(), simple(0xF3E8, 0x0101, "DUN", 5));
        EmulatedUsbDevice late(testbed(), simple(0xF1C4, 0x200B, "LATE", 6));
        ASSERT_TRUE(watch.wait_for_line(
            "^arrived  usb F1C4:200B VK-C3070fdn, serial LATE, tamrik:usb://F1C4:200B:LATE$", 10))
            << watch.out();
        late.unplug();
        ASSERT_TRUE(watch.wait_for_line(
            "^left     usb F1C4:200B VK-C3070fdn, serial LATE, tamrik:usb://F1C4:200B:LATE$", 10))
            << watch.out();
        unknown.unplug();
        // Two of one model and serial, and one without a serial: the ports
        // tell them apart.
        DeviceSpec twin = simple(0xF2D6, 0x3004, "TM4010F-SIM-0001", 7);
        EmulatedUsbDevice second(testbed(), twin);
        ASSERT_TRUE(watch.wait_for_line("^arrived  usb F2D6:3004 TM-4010f, serial "
                                        "TM4010F-SIM-0001, "
                                        "tamrik:usb://F2D6:3004:TM4010F-SIM-0001@1-7$",
                                        10))
            << watch.out();
        EmulatedUsbDevice bare(testbed(), simple(0xF2D6, 0x3004, "", 8));
        ASSERT_TRUE(watch.wait_for_line(
            "^arrived  usb F2D6:3004 TM-4010f, serial \\(none\\), tamrik:usb://F2D6:3004:@1-8$",
            10))
            << watch.out();
        bare.unplug();
        second.unplug();
        ASSERT_TRUE(watch.wait_for_line("^left     usb F2D6:3004 TM-4010f, serial "
                                        "TM4010F-SIM-0001, "
                                        "tamrik:usb://F2D6:3004:TM4010F-SIM-0001@1-7$",
                                        10))
            << watch.out();
    }
    const ToolResult r = watch.finish(0);
    EXPECT_EQ(r.status, -1) << "the watcher ended by itself: " << r.err;
    EXPECT_FALSE(contains(r.out, "F3E8")) << r.out;
}

} // namespace
