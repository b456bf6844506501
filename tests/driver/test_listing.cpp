/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The listing of the SANE entry points: remembered printers asked at once
// and none lost, a first listing that does not wait out the broadcast,
// which goes on in the background, texts from the network cleaned, the
// printer cache replaced safely and room in it for a large office, a junk
// flood that costs nothing, and the background thread ended at exit (also
// during a listing, and in a forked child).
//
// Every case builds its own network: a switch namespace, the host namespace
// where the listing runs (10.77.70.1/24), and one namespace per broadcast-
// reachable printer (the simulator's SNMP agent on 10.77.70.11, .12, ...),
// plus an emulated USB bus. The cache folder is the case's own scratch
// folder, never the user's.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/net_broadcast.h"
#include "capture.h"
#include "common/debugtool.h"
#include "common/printer_cache.h"
#include "driver/listing.h"
#include "driver/registry.h"
#include "tests/transport/net/netns.h"
#include "tests/transport/usb/emulated_usb_device.h"
#include "tools/sim/device_model.h"
#include "tools/sim/snmp_responder.h"
#include "tools/sim/usb_transport.h"

namespace
{

using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

const long long kDayAgo = static_cast<long long>(time(nullptr)) - 24 * 3600;

// Printer n's address: 10.77.70.<10 + n> for the first 200, then on the
// host's second network, 10.77.71.<n - 190>.
std::string Address(int n)
{
    return n <= 200 ? "10.77.70." + std::to_string(10 + n) : "10.77.71." + std::to_string(n - 190);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class DeviceListing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Re-executed with umockdev (and a sanitizer runtime) preloaded; the
        // ip and nft commands run without them. No thread runs yet.
        unsetenv("LD_PRELOAD");
        if (geteuid() != 0 || !netns::run("command -v ip"))
            GTEST_SKIP() << "network namespaces need root and ip";
        ASSERT_FALSE(cache_.path().empty());
        setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        path_ = cache_.path() + "/tamrik/printers";
        bed_ = std::make_unique<usbemu::Testbed>();
        ASSERT_TRUE(usbemu::in_mock_environment());
        ASSERT_TRUE(net_.add_switch("sw"));
        ASSERT_TRUE(net_.join("host", "sw", "h0", "10.77.70.1/24"));
        ASSERT_TRUE(net_.enter("host"));
        log_ = tmpfile();
        px_dbg_start(nullptr, nullptr, log_);
        tamrik::SetListingCache(true);
        tamrik::SetConfiguredDevices({});
    }
    void TearDown() override
    {
        tamrik::EndListings();
        g_info_file = nullptr;
        if (log_ != nullptr)
            fclose(log_);
        tamrik::SetConfiguredDevices({});
        tamrik::SetListingCache(true);
        printers_.clear();
        usb_.reset();
        model_.reset();
        bed_.reset();
        Drv_exit();
    }

    // A printer that the broadcast reaches: its agent alone in namespace
    // d<n> at Address(n), serial SN-<n> unless the identity names one.
    void StartPrinter(int n, tamrik_sim::SnmpIdentity id = {}, tamrik_sim::SnmpBehaviour how = {})
    {
        const std::string name = "d" + std::to_string(n);
        ASSERT_TRUE(net_.join(name, "sw", name, Address(n) + "/24"));
        ASSERT_TRUE(net_.enter(name));
        if (id.serial == tamrik_sim::SnmpIdentity().serial)
            id.serial = "SN-" + std::to_string(n);
        StartAgent("0.0.0.0", id, how);
        ASSERT_TRUE(net_.enter("host"));
    }
    // An agent in the host's namespace, at address.
    void StartAgent(const std::string &address, const std::string &serial)
    {
        tamrik_sim::SnmpIdentity id;
        id.serial = serial;
        StartAgent(address, id, {});
    }
    void StartAgent(const std::string &address, const tamrik_sim::SnmpIdentity &id,
                    const tamrik_sim::SnmpBehaviour &how)
    {
        printers_.push_back(std::make_unique<tamrik_sim::SnmpResponder>(id, how));
        std::string error;
        ASSERT_TRUE(printers_.back()->start(address, 161, &error)) << error;
    }
    // Waits until the agent started n-th (from 0) has been asked at least
    // once, and a little more for its answer to arrive.
    void WaitUntilAsked(size_t n)
    {
        for (int i = 0; i < 500 && printers_.at(n)->requests() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(printers_.at(n)->requests(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The requests the agent started n-th (from 0) has had.
    int Requests(size_t n) const
    {
        return printers_.at(n)->requests();
    }
    void PlugInUsbPrinter()
    {
        model_ = std::make_unique<tamrik_sim::DeviceModel>();
        usb_ = std::make_unique<tamrik_sim::UsbTransport>(bed_->get(), *model_);
    }

    // One listing as a front end makes it; its names in order, and its time.
    Names List()
    {
        if (!netns::in_own_namespace()) {
            ADD_FAILURE() << "refusing to list outside the test's namespace";
            return {};
        }
        const VELKOR_Scanner *list = nullptr;
        const auto start = Clock::now();
        const int count = tamrik::ListDevices(&list);
        seconds = seconds_since(start);
        Names names;
        for (int i = 0; i < count; ++i)
            names.push_back(list[i].deviceURI);
        return names;
    }
    // The remembered printers in the file.
    std::vector<RememberedPrinter> Remembered()
    {
        std::vector<RememberedPrinter> printers;
        std::string why;
        EXPECT_EQ(TamrikReadPrinterCache(path_, &printers, &why), PrinterCacheRead::Read) << why;
        return printers;
    }
    // Adds printers to the file that last answered a day ago.
    void Remember(const std::vector<std::string> &addresses)
    {
        std::vector<RememberedPrinter> printers = Remembered();
        for (const std::string &a : addresses)
            printers.push_back(TamrikRememberedPrinter(a, "1.3.6.1.4.1.90533.7.1", "OLD", kDayAgo));
        std::string why;
        ASSERT_TRUE(TamrikWritePrinterCache(path_, printers, &why)) << why;
    }
    std::string log()
    {
        return stream_text(log_);
    }

    netns::TempDir cache_;
    std::string path_;
    netns::Topology net_;
    double seconds = 0;

  private:
    std::unique_ptr<usbemu::Testbed> bed_;
    std::unique_ptr<tamrik_sim::DeviceModel> model_;
    std::unique_ptr<tamrik_sim::UsbTransport> usb_;
    std::vector<std::unique_ptr<tamrik_sim::SnmpResponder>> printers_;
    FILE *log_ = nullptr;
};

Names Uris(const std::vector<int> &printers)
{
    Names names;
    for (int n : printers)
        names.push_back("socket://" + Address(n));
    return names;
}

Names Sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// A printer that answers every SNMP request this late.
tamrik_sim::SnmpBehaviour Late(unsigned ms)
{
    tamrik_sim::SnmpBehaviour how;
    how.delay_ms = ms;
    return how;
}

// The first listing on a new machine waits until the broadcast's answers
// have stopped, and remembers what it found. The next one asks those
// printers by unicast: here ten remembered printers, three of them silent
// (switched off: nothing answers at their addresses). It waits for the
// silent ones as long as a unicast query lasts, and lists the others; the
// silent ones stay remembered. The times are printed.
TEST_F(DeviceListing, ASecondListingAsksTheRememberedPrinters)
{
    for (int n = 1; n <= 7; ++n)
        StartPrinter(n);
    const Names first = List();
    const double first_seconds = seconds;
    EXPECT_EQ(Sorted(first), Uris({1, 2, 3, 4, 5, 6, 7})) << log();
    EXPECT_GT(first_seconds, 1.0) << "the listing waits for the broadcast's last copy";
    EXPECT_LT(first_seconds, 5.0) << "but not for the end of its listening";
    ASSERT_EQ(Remembered().size(), 7u);
    Remember({"10.77.70.201", "10.77.70.202", "10.77.70.203"});

    // As a front end started afresh: nothing of the last one in memory.
    tamrik::EndListings();
    const Names second = List();
    printf("[ measured ] first listing %.3f s, second listing %.3f s "
           "(10 remembered, 3 silent)\n",
           first_seconds, seconds);
    EXPECT_EQ(Sorted(second), Uris({1, 2, 3, 4, 5, 6, 7})) << "each once, the silent ones left out";
    EXPECT_GT(seconds, 1.5) << "the silent ones are waited for";
    EXPECT_LT(seconds, 4.0);
    const std::string text = log();
    for (const char *line : {"no answer from 10.77.70.201\n", "no answer from 10.77.70.203\n",
                             "broadcast started in the background\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The silent printers stay remembered, with the time they last answered.
    const std::vector<RememberedPrinter> remembered = Remembered();
    ASSERT_EQ(remembered.size(), 10u);
    EXPECT_EQ(remembered[7].address, "10.77.70.201");
    EXPECT_EQ(remembered[7].lastSeen, kDayAgo);
    EXPECT_EQ(remembered[0].objectId, "1.3.6.1.4.1.90533.7.1");
}

// A remembered printer that answers late (0.8 s) is listed by every
// listing, not only by the first, and its entry is kept fresh; with one
// that answers at once, a listing takes as long as the late one's answer.
TEST_F(DeviceListing, APrinterThatAnswersLateIsNeverLost)
{
    StartPrinter(1);
    StartPrinter(2, {}, Late(800));
    std::vector<double> times;
    for (int listing = 1; listing <= 3; ++listing) {
        SCOPED_TRACE(listing);
        EXPECT_EQ(Sorted(List()), Uris({1, 2})) << log();
        times.push_back(seconds);
        const std::vector<RememberedPrinter> remembered = Remembered();
        ASSERT_EQ(remembered.size(), 2u);
        for (const RememberedPrinter &p : remembered)
            EXPECT_GT(p.lastSeen, kDayAgo) << p.address;
        tamrik::EndListings();
        // The entries a day old, so that the next listing must refresh them.
        std::vector<RememberedPrinter> aged = Remembered();
        for (RememberedPrinter &p : aged)
            p.lastSeen = kDayAgo;
        std::string why;
        ASSERT_TRUE(TamrikWritePrinterCache(path_, aged, &why)) << why;
    }
    printf("[ measured ] a fast and a late printer (0.8 s): listings of %.3f s, %.3f s, "
           "%.3f s\n",
           times[0], times[1], times[2]);
    EXPECT_LT(times[1], 2.5) << "the second listing waits for the late answer, no longer";
}

// What a printer sends is cleaned before it is listed or kept, and a
// printer that the cache cannot hold (an object id of 137 characters, under
// the brand's arc) is listed but left out of it: the file stays one that
// the next listing reads whole, for the other printers.
TEST_F(DeviceListing, TextsAreCleanedAndAPrinterTheCacheCannotHoldCostsNoOther)
{
    StartPrinter(1);
    tamrik_sim::SnmpIdentity long_id;
    long_id.sys_object_id = "1.3.6.1.4.1.90417";
    while (long_id.sys_object_id.size() < 137)
        long_id.sys_object_id += ".1";
    ASSERT_EQ(long_id.sys_object_id.size(), 137u);
    StartPrinter(2, long_id);
    tamrik_sim::SnmpIdentity forged;
    forged.device_id = "MFG:Tamrik;MDL:TM\n\x1b[2Kdevice `x' is a;";
    forged.serial = "SN\t3\x1b";
    StartPrinter(3, forged);

    const VELKOR_Scanner *list = nullptr;
    ASSERT_TRUE(netns::in_own_namespace());
    const int count = tamrik::ListDevices(&list);
    ASSERT_EQ(count, 3) << log();
    std::map<std::string, VELKOR_Scanner> byName;
    for (int i = 0; i < count; ++i)
        byName[list[i].deviceURI] = list[i];
    EXPECT_STREQ(byName["socket://10.77.70.13"].modelName, "TM??[2Kdevice `x' is a");
    EXPECT_STREQ(byName["socket://10.77.70.13"].serial, "SN?3?");
    EXPECT_STREQ(byName["socket://10.77.70.12"].modelName, "TM-4010f");
    EXPECT_NE(log().find("10.77.70.12 is not remembered: an object id of more than 127 "
                         "characters\n"),
              std::string::npos);
    std::map<std::string, std::string> serials; // the order is that of the first answers
    for (const RememberedPrinter &p : Remembered())
        serials[p.address] = p.serial;
    EXPECT_EQ(serials, (std::map<std::string, std::string>{{"10.77.70.11", "SN-1"},
                                                           {"10.77.70.13", "SN?3?"}}));

    // The printer left out of the file is heard by the next broadcast; that
    // listing waits for the broadcast's first answers long enough for a busy
    // machine.
    tamrik::EndListings();
    tamrik::ListingTimes times;
    times.broadcastAnswersMs = 1000;
    tamrik::SetListingTimes(times);
    EXPECT_EQ(Sorted(List()), Uris({1, 2, 3}));
    EXPECT_EQ(log().find("printer cache read in part"), std::string::npos);
    EXPECT_EQ(log().find("printer cache ignored"), std::string::npos);
}

// A firewall that takes only the answers it expects (the state of a
// connection) drops the answers to the broadcast, which come from addresses
// the request was not sent to. A printer remembered before is asked by
// unicast, whose answer it lets through.
TEST_F(DeviceListing, ARememberedPrinterIsListedWhenTheFirewallDropsBroadcastAnswers)
{
    if (!netns::run("command -v nft"))
        GTEST_SKIP() << "nft (nftables) is not installed";
    StartPrinter(1);
    EXPECT_EQ(List(), Uris({1}));
    tamrik::EndListings();

    ASSERT_TRUE(netns::run("nft add table inet tk_fw"));
    ASSERT_TRUE(netns::run("nft add chain inet tk_fw in '{ type filter hook input priority 0; }'"));
    ASSERT_TRUE(netns::run("nft add rule inet tk_fw in udp sport 161 ct state new drop"));
    // The broadcast alone no longer finds it.
    VELKOR_Scanner *found = nullptr;
    EXPECT_EQ(Net_FindScanner(&found), 0);
    free(found);

    EXPECT_EQ(List(), Uris({1}));
    EXPECT_LT(seconds, 1.5);
}

// A first listing on a new machine ends once the broadcast's answers have
// stopped for a short while after its last copy; the broadcast goes on in
// the background, and a printer that answers later than that (1.8 s) joins
// the next listing, and the cache.
TEST_F(DeviceListing, AFirstListingIsQuickAndALatePrinterJoinsTheNext)
{
    StartPrinter(1);
    StartPrinter(2, {}, Late(1800));
    EXPECT_EQ(List(), Uris({1})) << log();
    const double first = seconds;
    EXPECT_LT(first, 4.0);
    EXPECT_TRUE(tamrik::BroadcastRunning()) << "the broadcast goes on";
    WaitUntilAsked(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1900));
    EXPECT_EQ(List(), Uris({1, 2})) << log();
    printf("[ measured ] a first listing: %.3f s; the next, with the late printer: %.3f s\n", first,
           seconds);
    ASSERT_EQ(Remembered().size(), 2u);
    EXPECT_EQ(Remembered()[1].address, "10.77.70.12");
}

// A printer that appears while a front end runs is listed at the latest by
// the listing after the next broadcast has heard it: here it comes up
// after that broadcast's first copy and answers the others.
TEST_F(DeviceListing, ANewPrinterAppearsAtTheLatestInTheNextListing)
{
    StartPrinter(1);
    EXPECT_EQ(List(), Uris({1}));
    // The first listing's broadcast ends; the next listing starts another.
    for (int i = 0; i < 300 && tamrik::BroadcastRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(tamrik::BroadcastRunning());
    EXPECT_EQ(List(), Uris({1}));
    EXPECT_LT(seconds, 1.5);
    ASSERT_TRUE(tamrik::BroadcastRunning()) << "the second started one in the background";
    StartPrinter(2);
    WaitUntilAsked(1);
    EXPECT_EQ(List(), Uris({1, 2}));
    EXPECT_LT(seconds, 1.5);
    ASSERT_EQ(Remembered().size(), 2u);
    EXPECT_EQ(Remembered()[1].address, "10.77.70.12");
}

// One host on the network answers each datagram it gets with 300 datagrams
// of junk (bytes that are no SNMP, and answers to another request) while
// eight printers answer 20 ms after the request: none of the junk counts,
// and every printer is listed.
TEST_F(DeviceListing, AJunkFloodCostsNoPrinter)
{
    for (int n = 1; n <= 8; ++n)
        StartPrinter(n, {}, Late(20));
    tamrik_sim::SnmpIdentity flood;
    flood.community = "not-the-printers'";
    tamrik_sim::SnmpBehaviour flooding;
    flooding.junk_per_request = 300;
    StartPrinter(99, flood, flooding);
    EXPECT_EQ(Sorted(List()), Uris({1, 2, 3, 4, 5, 6, 7, 8})) << log();
    printf("[ measured ] eight printers and a junk flood: a first listing of %.3f s\n", seconds);
    EXPECT_GT(Requests(8), 0) << "the flood was asked";
}

// Sane_exit from another thread while a first listing waits for the
// broadcast (as a front end that quits during it): the listing ends at once,
// listing nothing, and the exit waits for it.
TEST_F(DeviceListing, EndingDuringAListingEndsIt)
{
    StartPrinter(1, {}, Late(1500));
    std::atomic<bool> ended{false};
    Clock::time_point returned{};
    int count = -1;
    std::thread front_end([&] {
        const VELKOR_Scanner *list = nullptr;
        if (netns::in_own_namespace())
            count = tamrik::ListDevices(&list);
        returned = Clock::now();
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_FALSE(ended) << "the listing was over before the exit";
    const Clock::time_point exit = Clock::now();
    tamrik::EndListings();
    const double exit_seconds = seconds_since(exit);
    front_end.join();
    const double listing_after = std::chrono::duration<double>(returned - exit).count();
    printf("[ measured ] sane_exit during a listing: the listing ended %.3f s after it, "
           "the exit took %.3f s\n",
           listing_after, exit_seconds);
    EXPECT_EQ(count, 0);
    EXPECT_LT(listing_after, 0.5);
    EXPECT_LT(exit_seconds, 0.5);
    EXPECT_NE(log().find("the listing ends: the backend is ending\n"), std::string::npos);
    EXPECT_FALSE(tamrik::BroadcastRunning());
    // The listings after it run as usual: the late printer is in the
    // first of them or, heard by its broadcast meanwhile, in the next.
    List();
    EXPECT_EQ(List(), Uris({1}));
}

// Room for a large office: every printer listed by the first and the second
// listing, a few of them late (0.8 s), every one remembered, and every one
// found by a whole broadcast. The sizes
// run are TAMRIK_LISTING_PRINTERS (e.g. "1,10,100,250"; 250 by default);
// the times and the cache file after each listing are printed.
TEST_F(DeviceListing, RoomForALargeOffice)
{
    std::vector<int> sizes = {250};
    if (const char *asked = getenv("TAMRIK_LISTING_PRINTERS")) {
        sizes.clear();
        std::stringstream list(asked);
        for (std::string n; std::getline(list, n, ',');)
            sizes.push_back(std::stoi(n));
    }
    ASSERT_TRUE(netns::run("ip addr add 10.77.71.1/24 brd + dev h0"));
    int started = 0;
    for (int size : sizes) {
        SCOPED_TRACE(size);
        ASSERT_LE(size, 400);
        // One in 25 is late, the tenth the first.
        auto late = [](int n) { return n % 25 == 10; };
        for (; started < size; ++started)
            StartPrinter(started + 1, {}, late(started + 1) ? Late(800) : Late(0));
        int lates = 0;
        for (int n = 1; n <= size; ++n)
            lates += late(n) ? 1 : 0;
        std::vector<int> all;
        for (int n = 1; n <= size; ++n)
            all.push_back(n);
        tamrik::EndListings();
        unlink(path_.c_str());
        for (int listing = 0; listing < 2; ++listing) {
            EXPECT_EQ(Sorted(List()), Sorted(Uris(all))) << "listing " << listing + 1;
            const std::vector<RememberedPrinter> remembered = Remembered();
            EXPECT_EQ(remembered.size(), static_cast<size_t>(size));
            struct stat st {
            };
            stat(path_.c_str(), &st);
            printf("[ measured ] %d printers (%d late): listing %d took %.3f s, listed every "
                   "one; the cache file after it: %zu printers, %lld bytes\n",
                   size, lates, listing + 1, seconds, remembered.size(),
                   static_cast<long long>(st.st_size));
            tamrik::EndListings();
        }
    }
    // The broadcast that tamrik-tool discover and Drv_get_devices run takes
    // every answer too (each printer answers three copies of the request):
    // its bound counts answers, for thousands of printers.
    VELKOR_Scanner *found = nullptr;
    ASSERT_TRUE(netns::in_own_namespace());
    EXPECT_EQ(Net_FindScanner(&found), started);
    free(found);
}

// With three interfaces the broadcast probes all at once: a listing that
// waits for it takes as long as with one.
TEST_F(DeviceListing, SeveralInterfacesCostNoMoreThanOne)
{
    StartPrinter(1);
    EXPECT_EQ(List(), Uris({1}));
    const double one = seconds;
    for (int i = 2; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(netns::run("ip link add h" + n + " type veth peer name h" + n + "p"));
        ASSERT_TRUE(netns::run("ip addr add 10.77.7" + n + ".1/24 brd + dev h" + n));
        ASSERT_TRUE(netns::run("ip link set h" + n + " up") &&
                    netns::run("ip link set h" + n + "p up"));
    }
    tamrik::EndListings();
    ASSERT_EQ(unlink(path_.c_str()), 0) << "nothing remembered: the listing waits again";
    EXPECT_EQ(List(), Uris({1}));
    const double three = seconds;
    printf("[ measured ] a listing that waits for the broadcast: %.3f s with one "
           "interface, %.3f s with three\n",
           one, three);
    EXPECT_LT(three, one + 1.0) << "one after another, each interface costs 2 s";
    const std::string text = log();
    for (const char *line :
         {"Local broadcast address: 10.77.70.255\n", "Local broadcast address: 10.77.72.255\n",
          "Local broadcast address: 10.77.73.255\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    // Net_FindScanner probes them at once too.
    VELKOR_Scanner *found = nullptr;
    const auto start = Clock::now();
    EXPECT_EQ(Net_FindScanner(&found), 1);
    EXPECT_LT(seconds_since(start), 8.5);
    free(found);
}

// USB printers first, then the network printers (remembered or found by
// the broadcast), then the configured ones, each once. With `cache off` a
// listing is today's: it waits for the broadcast, lists only what answers
// it and the device lines, and leaves the file alone.
TEST_F(DeviceListing, OrderAndCacheOff)
{
    PlugInUsbPrinter();
    StartPrinter(1);
    // Remembered, but out of the broadcast's reach: on the host's loopback.
    StartAgent("127.0.0.5", "SN-LOOP5");
    StartAgent("127.0.0.6", "SN-LOOP6");
    EXPECT_EQ(List().size(), 2u);
    Remember({"127.0.0.5"});
    tamrik::SetConfiguredDevices({"127.0.0.6", "10.77.70.11", "127.0.0.5"});
    tamrik::EndListings();
    const Names want = {"usb://F2D6:3004:TM4010F-SIM-0001", "socket://10.77.70.11",
                        "socket://127.0.0.5", "socket://127.0.0.6"};
    EXPECT_EQ(List(), want) << log();
    EXPECT_LT(seconds, 1.5);
    EXPECT_NE(log().find("configured device 10.77.70.11 is listed with the network printers\n"),
              std::string::npos);

    tamrik::EndListings();
    tamrik::SetListingCache(false);
    const std::string file = read_file(path_);
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    const Names off = List();
    EXPECT_EQ(off, (Names{"usb://F2D6:3004:TM4010F-SIM-0001", "socket://10.77.70.11",
                          "socket://127.0.0.6", "socket://127.0.0.5"}))
        << "the remembered printer is one of the device lines now";
    EXPECT_GT(seconds, 5.0) << "every listing waits for the broadcast";
    EXPECT_FALSE(tamrik::BroadcastRunning());
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(read_file(path_), file);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A cache file that is not to be trusted is ignored by the listing, one
// with a line that is no printer's is read but for it, and each is replaced
// by one of the user's, holding what the listing found.
TEST_F(DeviceListing, AnUntrustedCacheFileIsIgnoredAndReplaced)
{
    StartPrinter(1);
    // A configured printer answers, so that the listing does not wait for
    // the whole broadcast; it waits for the broadcast's first answers long
    // enough for a busy machine.
    StartAgent("127.0.0.6", "SN-LOOP6");
    tamrik::SetConfiguredDevices({"127.0.0.6"});
    tamrik::ListingTimes times;
    times.broadcastAnswersMs = 1000;
    const std::string target = cache_.path() + "/target";
    const struct {
        const char *what;
        std::function<void()> make;
        const char *says;
    } cases[] = {
        {"corrupt", [&] { std::ofstream(path_) << "10.77.70.99\tnot an oid\tX\t1\n"; },
         "printer cache read in part, 0 printer(s): "},
        {"another user's",
         [&] {
             std::ofstream(path_) << TamrikFormatPrinterCache(
                 {TamrikRememberedPrinter("10.77.70.99", "1.3", "X", 1)});
             ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
         },
         "printer cache ignored: "},
        {"a symbolic link",
         [&] {
             std::ofstream(target) << TamrikFormatPrinterCache(
                 {TamrikRememberedPrinter("10.77.70.99", "1.3", "X", 1)});
             ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
         },
         "printer cache ignored: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tamrik::EndListings();
        tamrik::SetListingTimes(times);
        netns::run("rm -rf '" + cache_.path() + "/tamrik' '" + target + "'");
        ASSERT_EQ(mkdir((cache_.path() + "/tamrik").c_str(), 0700), 0);
        c.make();
        EXPECT_EQ(List(), (Names{"socket://10.77.70.11", "socket://127.0.0.6"}));
        EXPECT_NE(log().find(c.says), std::string::npos) << log();
        struct stat st;
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const std::vector<RememberedPrinter> remembered = Remembered();
        ASSERT_EQ(remembered.size(), 1u);
        EXPECT_EQ(remembered[0].address, "10.77.70.11");
        if (strcmp(c.what, "a symbolic link") == 0) {
            EXPECT_NE(read_file(target).find("10.77.70.99"), std::string::npos)
                << "written through the link";
        }
    }
}

// At exit the background broadcast is stopped and its thread joined at
// once; what it found by then is remembered, also an answer that waits on
// its socket unread.
TEST_F(DeviceListing, EndingStopsTheBroadcastAtOnceAndRemembersItsFinds)
{
    StartPrinter(1);
    StartAgent("127.0.0.6", "SN-LOOP6");
    tamrik::SetConfiguredDevices({"127.0.0.6"});
    tamrik::ListingTimes times;
    times.broadcastAnswersMs = 0;
    tamrik::SetListingTimes(times);
    const Names listed = List();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), "socket://127.0.0.6");
    ASSERT_TRUE(tamrik::BroadcastRunning());
    WaitUntilAsked(0);
    const auto start = Clock::now();
    tamrik::EndListings();
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_FALSE(tamrik::BroadcastRunning());
    ASSERT_EQ(Remembered().size(), 1u);
    EXPECT_EQ(Remembered()[0].address, "10.77.70.11");
}

// A front end that forks after a listing (a server that serves each client
// in a child, say): the child has no broadcast thread and must not wait for
// the parent's; its own listings and its end work as usual.
TEST_F(DeviceListing, AForkedChildLeavesTheParentsBroadcastAlone)
{
    StartPrinter(1);
    EXPECT_EQ(List(), Uris({1}));
    EXPECT_EQ(List(), Uris({1}));
    ASSERT_TRUE(tamrik::BroadcastRunning());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto start = Clock::now();
        if (tamrik::BroadcastRunning())
            _exit(3);
        // ThreadSanitizer starts no thread in the child of a process with
        // threads: there the child only ends.
        if (kThreadSanitizer) {
            tamrik::EndListings();
            _exit(seconds_since(start) < 2.0 ? 0 : 1);
        }
        const VELKOR_Scanner *list = nullptr;
        const int count = tamrik::ListDevices(&list);
        tamrik::EndListings();
        const bool quick = seconds_since(start) < 2.0;
        _exit(count == 1 && strcmp(list[0].deviceURI, "socket://10.77.70.11") == 0 && quick ? 0
                                                                                            : 1);
    }
    int status = -1;
    for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hangs";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(tamrik::BroadcastRunning()) << "the parent's broadcast goes on";
}

} // namespace
