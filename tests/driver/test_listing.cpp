// The listing of the SANE entry points: remembered printers asked at once,
// the broadcast in the background, the printer cache replaced safely, and
// the background thread ended at exit, also in a forked child.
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
#include <chrono>
#include <fstream>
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
    // d<n> at 10.77.70.<10 + n>, serial SN-<n>.
    void StartPrinter(int n)
    {
        const std::string name = "d" + std::to_string(n);
        ASSERT_TRUE(net_.join(name, "sw", name, "10.77.70." + std::to_string(10 + n) + "/24"));
        ASSERT_TRUE(net_.enter(name));
        StartAgent("0.0.0.0", "SN-" + std::to_string(n));
        ASSERT_TRUE(net_.enter("host"));
    }
    // An agent in the host's namespace, at address.
    void StartAgent(const std::string &address, const std::string &serial)
    {
        tamrik_sim::SnmpIdentity id;
        id.serial = serial;
        printers_.push_back(std::make_unique<tamrik_sim::SnmpResponder>(id));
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
        names.push_back("socket://10.77.70." + std::to_string(10 + n));
    return names;
}

// The first listing on a new machine waits for the broadcast and remembers
// what it found. The next one asks those printers by unicast and lists them
// at once: here ten remembered printers, three of them silent (switched
// off: nothing answers at their addresses). The aim is 0.5 s; the bound
// asserted is generous, and the time is printed.
TEST_F(DeviceListing, ASecondListingListsTheRememberedPrintersAtOnce)
{
    for (int n = 1; n <= 7; ++n)
        StartPrinter(n);
    Names first = List();
    const double first_seconds = seconds;
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, Uris({1, 2, 3, 4, 5, 6, 7})) << log();
    EXPECT_GT(first_seconds, 5.0) << "nothing was remembered: the listing waits";
    ASSERT_EQ(Remembered().size(), 7u);
    Remember({"10.77.70.201", "10.77.70.202", "10.77.70.203"});

    // As a front end started afresh: nothing of the last one in memory.
    tamrik::EndListings();
    const Names second = List();
    printf("[ measured ] first listing %.3f s, second listing %.3f s "
           "(10 remembered, 3 silent)\n",
           first_seconds, seconds);
    Names sorted = second;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, Uris({1, 2, 3, 4, 5, 6, 7})) << "each once, the silent ones left out";
    EXPECT_LT(seconds, 1.5);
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

// A printer that appears while a front end runs is listed at the latest by
// its next listing: the broadcast that the listing before started finds it,
// and it is remembered from then on.
TEST_F(DeviceListing, ANewPrinterAppearsAtTheLatestInTheNextListing)
{
    StartPrinter(1);
    EXPECT_EQ(List(), Uris({1}));
    EXPECT_FALSE(tamrik::BroadcastRunning()) << "the first listing waited for its broadcast";
    EXPECT_EQ(List(), Uris({1}));
    EXPECT_LT(seconds, 1.5);
    ASSERT_TRUE(tamrik::BroadcastRunning()) << "the second started one in the background";
    // Comes up after the first copy of the request: it answers the others.
    StartPrinter(2);
    WaitUntilAsked(1);
    EXPECT_EQ(List(), Uris({1, 2}));
    EXPECT_LT(seconds, 1.5);
    ASSERT_EQ(Remembered().size(), 2u);
    EXPECT_EQ(Remembered()[1].address, "10.77.70.12");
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
