/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The device registry: what a listing holds, how a name finds its record,
// and how long a list handed out stays readable. The listings run both real
// discoveries: USB against an emulated printer in a umockdev test bed, the
// network by SNMP broadcast inside a network namespace this test made, where
// the simulator's agent answers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "transport/net_broadcast.h"
#include "transport/net_query.h"
#include "capture.h"
#include "common/debugtool.h"
#include "driver/registry.h"
#include "tests/transport/net/netns.h"
#include "tests/transport/usb/emulated_usb_device.h"
#include "tools/sim/device_model.h"
#include "tools/sim/snmp_responder.h"
#include "tools/sim/usb_transport.h"

namespace
{

VELKOR_Scanner Record(const std::string &uri)
{
    VELKOR_Scanner r;
    memset(&r, 0, sizeof r);
    strncpy(r.deviceURI, uri.c_str(), sizeof r.deviceURI - 1);
    r.type_io = IOTYPE_NET;
    return r;
}

bool IsZero(const VELKOR_Scanner &r)
{
    static const VELKOR_Scanner zero = {};
    return memcmp(&r, &zero, sizeof r) == 0;
}

int Install(const std::vector<VELKOR_Scanner> &records)
{
    const tamrik::RegistryRun run = {records.data(), static_cast<int>(records.size()), nullptr};
    return tamrik::InstallRegistry(&run, 1) ? static_cast<int>(records.size()) : -1;
}

// Counts the registry arrays alive; can be told to fail.
struct CountingHeap {
    static std::set<void *> live;
    static bool fail;
    static void *Allocate(size_t count, size_t size)
    {
        if (fail)
            return nullptr;
        void *p = calloc(count, size);
        live.insert(p);
        return p;
    }
    static void Release(void *p)
    {
        if (p != nullptr)
            live.erase(p);
        free(p);
    }
};
std::set<void *> CountingHeap::live;
bool CountingHeap::fail = false;

class Registry : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        CountingHeap::live.clear();
        CountingHeap::fail = false;
        tamrik::SetRegistryAllocator(CountingHeap::Allocate, CountingHeap::Release);
    }
    void TearDown() override
    {
        Drv_exit();
        EXPECT_TRUE(CountingHeap::live.empty()) << "Drv_exit releases every list";
        tamrik::SetRegistryAllocator(nullptr, nullptr);
    }
};

TEST_F(Registry, NothingIsFoundBeforeTheFirstListing)
{
    for (const char *name : {"", "usb://F2D6:3004:TM4010F-SIM-0001", "socket://10.77.9.1"})
        EXPECT_EQ(getScannerFromName(name), nullptr) << name;
}

TEST_F(Registry, NamesMatchOverTheirFirst64Characters)
{
    const std::string stem(60, 'x');
    const std::string first = "socket://" + stem + "-first";   // 75 characters
    const std::string second = "socket://" + stem + "-second"; // the same first 64
    ASSERT_EQ(first.compare(0, 64, second, 0, 64), 0);
    ASSERT_EQ(Install({Record("usb://F2D6:3004:SN1"), Record("socket://10.77.0.5"), Record(first),
                       Record(second)}),
              4);
    const struct {
        std::string name;
        int position; // -1: none
    } cases[] = {
        {"usb://F2D6:3004:SN1", 0},
        {"socket://10.77.0.5", 1},
        {"socket://10.77.0.5x", -1}, // one character more
        {"socket://10.77.0.", -1},   // a proper prefix
        {"SOCKET://10.77.0.5", -1},  // case counts
        {"", -1},
        {first, 2},
        {second, 2}, // agrees with the earlier record over 64 characters
    };
    int count = 0;
    const VELKOR_Scanner *list = tamrik::CurrentRegistry(&count);
    ASSERT_EQ(count, 4);
    EXPECT_TRUE(IsZero(list[4]));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const VELKOR_Scanner *found = getScannerFromName(c.name.c_str());
        EXPECT_EQ(found, c.position < 0 ? nullptr : &list[c.position]);
    }
}

// A front end may still read the strings of the list before the current
// one; older lists are released, so listing every few seconds costs two
// lists at most.
TEST_F(Registry, TheListBeforeStaysReadableAndNoMoreAreKept)
{
    ASSERT_EQ(Install({Record("socket://10.77.0.1"), Record("socket://10.77.0.2")}), 2);
    const VELKOR_Scanner *first = tamrik::CurrentRegistry(nullptr);
    const std::vector<VELKOR_Scanner> copy(first, first + 3);
    ASSERT_EQ(Install({Record("socket://10.77.0.3")}), 1);
    EXPECT_EQ(memcmp(first, copy.data(), 3 * sizeof(VELKOR_Scanner)), 0);
    EXPECT_STREQ(first[1].deviceURI, "socket://10.77.0.2");
    EXPECT_EQ(getScannerFromName("socket://10.77.0.1"), nullptr) << "the registry is the new list";
    EXPECT_NE(getScannerFromName("socket://10.77.0.3"), nullptr);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Install({Record("socket://10.77.1." + std::to_string(i))}), 1);
    EXPECT_EQ(CountingHeap::live.size(), 2u);
}

TEST_F(Registry, NoMemoryForANewListKeepsTheOldOne)
{
    ASSERT_EQ(Install({Record("socket://10.77.0.1")}), 1);
    const VELKOR_Scanner *before = tamrik::CurrentRegistry(nullptr);
    CountingHeap::fail = true;
    EXPECT_EQ(Install({Record("socket://10.77.0.2"), Record("socket://10.77.0.3")}), -1);
    int count = 0;
    EXPECT_EQ(tamrik::CurrentRegistry(&count), before);
    EXPECT_EQ(count, 1);
    EXPECT_NE(getScannerFromName("socket://10.77.0.1"), nullptr);
    EXPECT_EQ(getScannerFromName("socket://10.77.0.2"), nullptr);
}

// --- listings with both discoveries -----------------------------------------

// A private network namespace with one interface (10.77.9.1/24) where the
// simulator's SNMP agent answers broadcasts, and a umockdev test bed.
class Listing : public Registry
{
  protected:
    void SetUp() override
    {
        Registry::SetUp();
        // This process was re-executed with umockdev (and a sanitizer
        // runtime) preloaded; the ip commands must run without them. No
        // thread runs yet.
        unsetenv("LD_PRELOAD");
        if (geteuid() != 0 || !netns::run("command -v ip"))
            GTEST_SKIP() << "network namespaces need root and ip";
        ASSERT_TRUE(netns::enter_private_namespace());
        ASSERT_TRUE(netns::run("ip link add s0 type veth peer name s0p"));
        ASSERT_TRUE(netns::run("ip addr add 10.77.9.1/24 brd 10.77.9.255 dev s0"));
        ASSERT_TRUE(netns::run("ip link set s0 up") && netns::run("ip link set s0p up"));
        bed_ = std::make_unique<usbemu::Testbed>();
        ASSERT_TRUE(usbemu::in_mock_environment());
        log_ = tmpfile();
        px_dbg_start(nullptr, nullptr, log_);
    }
    void TearDown() override
    {
        g_info_file = nullptr;
        if (log_ != nullptr)
            fclose(log_);
        tamrik::SetConfiguredDevices({});
        unreachable_.clear();
        agent_.reset();
        usb_.reset();
        model_.reset();
        bed_.reset();
        Registry::TearDown();
    }
    void PlugInUsbPrinter()
    {
        model_ = std::make_unique<tamrik_sim::DeviceModel>();
        usb_ = std::make_unique<tamrik_sim::UsbTransport>(bed_->get(), *model_);
    }
    void StartNetworkPrinter()
    {
        agent_ = std::make_unique<tamrik_sim::SnmpResponder>(tamrik_sim::SnmpIdentity{});
        std::string error;
        ASSERT_TRUE(agent_->start("0.0.0.0", 161, &error)) << error;
    }
    // A printer that the broadcast does not reach: its agent on a loopback
    // address (the loopback interface takes no broadcast).
    tamrik_sim::SnmpResponder &StartUnreachablePrinter(const std::string &address,
                                                       const std::string &serial)
    {
        tamrik_sim::SnmpIdentity id;
        id.serial = serial;
        unreachable_.push_back(std::make_unique<tamrik_sim::SnmpResponder>(id));
        std::string error;
        EXPECT_TRUE(unreachable_.back()->start(address, 161, &error)) << error;
        return *unreachable_.back();
    }
    int List(const VELKOR_Scanner **list)
    {
        EXPECT_TRUE(netns::in_own_namespace());
        if (!netns::in_own_namespace())
            return -1; // never discover on this machine's own networks
        return Drv_get_devices(list);
    }
    std::string log()
    {
        const std::string text = stream_text(log_);
        fseek(log_, 0, SEEK_END);
        return text;
    }

  private:
    std::unique_ptr<usbemu::Testbed> bed_;
    std::unique_ptr<tamrik_sim::DeviceModel> model_;
    std::unique_ptr<tamrik_sim::UsbTransport> usb_;
    std::unique_ptr<tamrik_sim::SnmpResponder> agent_;
    std::vector<std::unique_ptr<tamrik_sim::SnmpResponder>> unreachable_;
    FILE *log_ = nullptr;
};

TEST_F(Listing, UsbThenNetworkThenTheZeroRecord)
{
    PlugInUsbPrinter();
    StartNetworkPrinter();
    const VELKOR_Scanner *first = nullptr;
    ASSERT_EQ(List(&first), 2) << log();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first[0].deviceURI, "usb://F2D6:3004:TM4010F-SIM-0001");
    EXPECT_EQ(first[0].type_io, IOTYPE_USB);
    EXPECT_STREQ(first[1].deviceURI, "socket://10.77.9.1");
    EXPECT_EQ(first[1].type_io, IOTYPE_NET);
    EXPECT_EQ(first[1].port, 53010);
    EXPECT_TRUE(IsZero(first[2]));
    const std::string text = log();
    for (const char *line :
         {"Run into Scanner_get_devices\n", "Found USB scanner 1\n", "Found Net scanner 1\n",
          "[0]USB productName:usb://F2D6:3004:TM4010F-SIM-0001\n",
          "[1]Net productName:socket://10.77.9.1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_LT(text.find("Found USB scanner"), text.find("Found Net scanner")) << "USB first";
    EXPECT_EQ(getScannerFromName("socket://10.77.9.1"), &first[1]);

    // A second listing makes a new list; the first still reads as it did.
    const std::vector<VELKOR_Scanner> copy(first, first + 3);
    const VELKOR_Scanner *second = nullptr;
    ASSERT_EQ(List(&second), 2);
    EXPECT_NE(second, first);
    EXPECT_EQ(memcmp(first, copy.data(), 3 * sizeof(VELKOR_Scanner)), 0);
    EXPECT_EQ(getScannerFromName("usb://F2D6:3004:TM4010F-SIM-0001"), &second[0]);
}

TEST_F(Listing, NothingFoundAndThenNoMemory)
{
    const VELKOR_Scanner *list = nullptr;
    ASSERT_EQ(List(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(IsZero(list[0]));

    // Found now, but the list cannot be made: the caller sees none, and the
    // registry is the one before.
    PlugInUsbPrinter();
    StartNetworkPrinter();
    const VELKOR_Scanner *empty = tamrik::CurrentRegistry(nullptr);
    CountingHeap::fail = true;
    list = nullptr;
    EXPECT_EQ(List(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(IsZero(list[0]));
    EXPECT_EQ(tamrik::CurrentRegistry(nullptr), empty);
    EXPECT_EQ(getScannerFromName("socket://10.77.9.1"), nullptr);
}

// The devices of tamrik.conf's device lines are asked after both
// discoveries and follow their records, in the order of the lines; those
// that do not answer are left out. All are asked at once: however many stay
// silent, the query takes its 2 s once.
TEST_F(Listing, ConfiguredDevicesFollowTheDiscoveredOnes)
{
    PlugInUsbPrinter();
    tamrik_sim::SnmpResponder &first = StartUnreachablePrinter("127.0.0.6", "TM4010F-CONF-0006");
    tamrik_sim::SnmpResponder &second = StartUnreachablePrinter("127.0.0.5", "TM4010F-CONF-0005");
    // 10.77.9.7 and .8 are on the namespace's network, where nobody has them.
    tamrik::SetConfiguredDevices({"127.0.0.6", "10.77.9.7", "127.0.0.5", "10.77.9.8"});
    const VELKOR_Scanner *list = nullptr;
    ASSERT_EQ(List(&list), 3) << log();
    const struct {
        const char *uri;
        const char *serial;
        IOTYPE type;
    } want[] = {
        {"usb://F2D6:3004:TM4010F-SIM-0001", "TM4010F-SIM-0001", IOTYPE_USB},
        {"socket://127.0.0.6", "TM4010F-CONF-0006", IOTYPE_NET},
        {"socket://127.0.0.5", "TM4010F-CONF-0005", IOTYPE_NET},
    };
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(list[i].deviceURI, want[i].uri);
        EXPECT_STREQ(list[i].serial, want[i].serial);
        EXPECT_EQ(list[i].type_io, want[i].type);
    }
    EXPECT_TRUE(IsZero(list[3]));
    EXPECT_EQ(list[1].port, 53010);
    EXPECT_EQ(first.requests(), 1);
    EXPECT_EQ(second.requests(), 1);
    const std::string text = log();
    for (const char *line : {"Found Net scanner 0\n", "Found configured scanner 2\n",
                             "[1]Configured productName:socket://127.0.0.6\n",
                             "[2]Configured productName:socket://127.0.0.5\n",
                             "no answer from 10.77.9.7\n", "no answer from 10.77.9.8\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_LT(text.find("Found Net scanner"), text.find("asking 127.0.0.6")) << "broadcast first";

    // Asked in turn, three silent devices would cost 6 s.
    VELKOR_Scanner *found = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Net_QueryScanners({"10.77.9.7", "10.77.9.8", "10.77.9.9", "127.0.0.5"}, &found), 1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 3500);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found[0].deviceURI, "socket://127.0.0.5");
    free(found);
}

} // namespace
