/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Network discovery against real SNMP agents in namespaces that each test
// makes. The listening phase is a fixed 5 s, so each topology answers as many
// questions as it can in one discovery; ctest runs the topologies in parallel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "transport/net_channels.h"
#include "transport/net_broadcast.h"
#include "transport/net_query.h"
#include "capture.h"
#include "common/debugtool.h"
#include "tests/transport/net/ber.h"
#include "tests/transport/net/loopback.h"
#include "tests/transport/net/netns.h"

namespace
{

using Clock = std::chrono::steady_clock;

struct FreeList {
    void operator()(VELKOR_Scanner *p) const
    {
        free(p);
    }
};

class Discovery
{
  public:
    Discovery()
    {
        log_ = tmpfile();
        px_dbg_start(nullptr, nullptr, log_);
    }
    ~Discovery()
    {
        g_info_file = nullptr;
        fclose(log_);
    }
    Discovery(const Discovery &) = delete;
    Discovery &operator=(const Discovery &) = delete;

    // Runs one discovery, only in a namespace of this process's own making.
    int run()
    {
        if (!netns::in_own_namespace()) {
            ADD_FAILURE() << "refusing to discover in this machine's own network namespace";
            return -1;
        }
        VELKOR_Scanner *list = reinterpret_cast<VELKOR_Scanner *>(&sentinel_);
        const auto start = Clock::now();
        const int n = Net_FindScanner(&list);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        nullList = list == nullptr;
        records.reset(list == reinterpret_cast<VELKOR_Scanner *>(&sentinel_) ? nullptr : list);
        return n;
    }
    std::string log()
    {
        return stream_text(log_);
    }

    std::unique_ptr<VELKOR_Scanner, FreeList> records;
    bool nullList = false;
    double seconds = 0;

  private:
    FILE *log_;
    char sentinel_ = 0;
};

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

#define REQUIRE_NAMESPACES()                                                                       \
    do {                                                                                           \
        if (!netns::have_tools())                                                                  \
            GTEST_SKIP() << "snmpd or ip missing";                                                 \
        if (geteuid() != 0)                                                                        \
            GTEST_SKIP() << "network namespaces need root";                                        \
    } while (0)

netns::Printer printer(const std::string &sysName, const std::string &oid, const std::string &id,
                       const std::string &serial)
{
    netns::Printer p;
    p.sysName = sysName;
    p.sysObjectID = oid;
    p.deviceId = id;
    p.serial = serial;
    return p;
}

// One namespace, one network (a veth pair), one supported device that
// answers all three copies of the request.
TEST(NetDiscovery, OneDeviceAnsweringEveryCopyGivesOneRecord)
{
    REQUIRE_NAMESPACES();
    ASSERT_TRUE(netns::enter_private_namespace());
    ASSERT_TRUE(netns::run("ip link add a0 type veth peer name a0p"));
    ASSERT_TRUE(netns::run("ip addr add 10.77.1.1/24 brd 10.77.1.255 dev a0"));
    ASSERT_TRUE(netns::run("ip link set a0 up") && netns::run("ip link set a0p up"));
    netns::Agent agent;
    ASSERT_TRUE(agent.start(printer("TM-4010f", "1.3.6.1.4.1.90533.7.1",
                                    "MFG:Tamrik;CMD:PCL;MDL:TM-4010f;CLS:PRINTER;", "TM4010-77"),
                            "udp:0.0.0.0@a0:161"));

    Discovery d;
    ASSERT_EQ(d.run(), 1);
    const VELKOR_Scanner &r = d.records.get()[0];
    EXPECT_EQ(r.next, nullptr);
    EXPECT_STREQ(r.brandName, "Tamrik");
    EXPECT_STREQ(r.modelName, "TM-4010f");
    EXPECT_STREQ(r.deviceURI, "socket://10.77.1.1");
    EXPECT_STREQ(r.serial, "TM4010-77");
    EXPECT_EQ(r.type_io, IOTYPE_NET);
    EXPECT_STREQ(r.ipaddress, "10.77.1.1");
    EXPECT_EQ(r.port, 53010);
    EXPECT_TRUE(r.isSupportADF);
    EXPECT_TRUE(r.isRightRearBP);
    EXPECT_EQ(r.vendor_id, 0);
    EXPECT_EQ(r.product_id, 0);

    const std::string text = d.log();
    EXPECT_EQ(count(text, "Local broadcast address: "), 1) << text;
    EXPECT_EQ(count(text, "Local broadcast address: 10.77.1.255\n"), 1);
    EXPECT_EQ(count(text, "IPv4 sendto success!\n"), 3);
    EXPECT_EQ(count(text, "Response from 10.77.1.1:\n"), 3) << "every copy is answered";
    EXPECT_EQ(count(text, "product ID matches Velkor Scanner!\n"), 3);
    EXPECT_EQ(count(text, "MFG=Tamrik, MODLE=TM-4010f\n"), 3);
    EXPECT_NE(text.find("    SN = TM4010-77\n"), std::string::npos);
    EXPECT_NE(text.find("    ProductID = 1.3.6.1.4.1.90533.7.1\n"), std::string::npos);
    EXPECT_NE(text.find("recv failed!!!,error=="), std::string::npos);
    // 0.5 s before and after each copy, then 5 s without a datagram.
    EXPECT_GT(d.seconds, 6.8);
    EXPECT_LT(d.seconds, 9.0);
}

// A host and several printers on one bridge. Each printer asks one question.
TEST(NetDiscovery, SeveralPrintersOnABridge)
{
    REQUIRE_NAMESPACES();
    netns::Topology net;
    ASSERT_TRUE(net.add_switch("sw"));
    ASSERT_TRUE(net.join("host", "sw", "h0", "10.77.2.1/24"));
    struct Device {
        const char *ns;
        netns::Printer p;
    } devices[] = {
        // catalogue row VK-M1020: both flags false
        {"d1", printer("vk1020", "1.3.6.1.4.1.90417.1.101", "MFG:Velkor;MDL:VK-M1020;", "SN-D1")},
        // brand prefix only, no row: both flags false; no MFG: sysName is the model
        {"d2", printer("VK-Future 9", "1.3.6.1.4.1.90417.99.1", "MDL:VK-F9;CMD:PWG;", "SN-D2")},
        // the second prefix, continued digits; MODEL stands in for MDL
        {"d3", printer("img", "1.3.6.1.4.1.20210.5", "MFG:VelkorImage;MODEL:VI-5;", "SN-D3")},
        // catalogue row TM-4020f: both flags true; a key inside a longer key
        {"d4",
         printer("tm", "1.3.6.1.4.1.90533.7.2", "MFG:Tamrik;XMDL:ghost;MDL:TM-4020f;", "SN-D4")},
        // no serial object: the agent answers with an error, not listed
        {"d5", printer("noserial", "1.3.6.1.4.1.90417.1.101", "MFG:Velkor;MDL:VK-M1020;", "")},
        // another maker: not listed
        {"d6", printer("other", "1.3.6.1.4.1.9999.1", "MFG:Other;MDL:O-1;", "SN-D6")},
    };
    int octet = 11;
    for (Device &d : devices) {
        ASSERT_TRUE(net.join(d.ns, "sw", d.ns, "10.77.2." + std::to_string(octet++) + "/24"));
        ASSERT_TRUE(
            net.agent().start(d.p, std::string("udp:0.0.0.0@") + d.ns + ":161", net.name(d.ns)));
    }
    // d7 starts after the first copy of the request has been answered, so it
    // is the last device to answer first.
    ASSERT_TRUE(net.join("d7", "sw", "d7", "10.77.2.17/24"));
    netns::Agent &late = net.agent();
    ASSERT_TRUE(net.enter("host"));

    bool lateStarted = false;
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        lateStarted = late.start(
            printer("late", "1.3.6.1.4.1.90417.1.102", "MFG:Velkor;MDL:VK-M1030dn;", "SN-D7"),
            "udp:0.0.0.0@d7:161", net.name("d7"));
    });
    Discovery d;
    const int n = d.run();
    starter.join();
    ASSERT_TRUE(lateStarted);
    ASSERT_EQ(n, 5) << d.log();

    std::map<std::string, VELKOR_Scanner> byAddress;
    for (int i = 0; i < n; i++)
        byAddress[d.records.get()[i].ipaddress] = d.records.get()[i];
    EXPECT_STREQ(d.records.get()[4].ipaddress, "10.77.2.17") << "records in order of first answer";
    ASSERT_EQ(byAddress.size(), 5u) << "one record per device";
    const struct {
        const char *address, *brand, *model, *serial;
        bool adf, rightRear;
    } expected[] = {
        {"10.77.2.11", "Velkor", "VK-M1020", "SN-D1", false, false},
        {"10.77.2.12", "", "VK-Future 9", "SN-D2", false, false},
        {"10.77.2.13", "VelkorImage", "VI-5", "SN-D3", false, false},
        {"10.77.2.14", "Tamrik", "ghost", "SN-D4", true, true},
        {"10.77.2.17", "Velkor", "VK-M1030dn", "SN-D7", false, false},
    };
    for (const auto &e : expected) {
        ASSERT_EQ(byAddress.count(e.address), 1u) << e.address;
        const VELKOR_Scanner &r = byAddress[e.address];
        EXPECT_STREQ(r.brandName, e.brand) << e.address;
        EXPECT_STREQ(r.modelName, e.model) << e.address;
        EXPECT_STREQ(r.serial, e.serial) << e.address;
        EXPECT_EQ(r.deviceURI, "socket://" + std::string(e.address));
        EXPECT_EQ(r.port, 53010);
        EXPECT_EQ(r.type_io, IOTYPE_NET);
        EXPECT_EQ(r.isSupportADF, e.adf) << e.address;
        EXPECT_EQ(r.isRightRearBP, e.rightRear) << e.address;
    }
    const std::string text = d.log();
    EXPECT_NE(text.find("Response from 10.77.2.16:\n"), std::string::npos)
        << "the other maker's answer was read, then dropped";
    EXPECT_EQ(text.find("Response from 10.77.2.15:\n"), std::string::npos)
        << "an error answer is dropped before it is described";
}

// A host whose only interface is loopback: the all-ones fallback cannot be
// sent, so discovery ends without listening.
TEST(NetDiscovery, LoopbackOnlyHostFallsBackAndFindsNothing)
{
    REQUIRE_NAMESPACES();
    ASSERT_TRUE(netns::enter_private_namespace());
    Discovery d;
    EXPECT_EQ(d.run(), 0);
    EXPECT_TRUE(d.nullList);
    const std::string text = d.log();
    EXPECT_EQ(count(text, "Local broadcast address: 255.255.255.255\n"), 1) << text;
    EXPECT_EQ(count(text, "Local broadcast address: "), 1);
    EXPECT_EQ(count(text, "IPv4 sendto failed!\n"), 3);
    EXPECT_EQ(count(text, "IPv4 sendto success!\n"), 0);
    EXPECT_EQ(text.find("recv failed"), std::string::npos);
    EXPECT_LT(d.seconds, 3.0);

    // With no route the scan channel's connect fails at once, not after the
    // time-out.
    const auto start = Clock::now();
    FdCapture err(stderr);
    EXPECT_FALSE(TCP_Connect("10.77.9.9", 53010, 5));
    EXPECT_NE(err.text().find("Connect failed!"), std::string::npos);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    EXPECT_EQ(NetSocketSlot(), -1);
}

// An agent that does not know the community answers nothing: the listening
// phase runs out.
TEST(NetDiscovery, NobodyAnsweringEndsAfterTheListeningTime)
{
    REQUIRE_NAMESPACES();
    ASSERT_TRUE(netns::enter_private_namespace());
    ASSERT_TRUE(netns::run("ip link add a0 type veth peer name a0p"));
    ASSERT_TRUE(netns::run("ip addr add 10.77.3.1/24 brd 10.77.3.255 dev a0"));
    ASSERT_TRUE(netns::run("ip link set a0 up") && netns::run("ip link set a0p up"));
    netns::Printer p = printer("x", "1.3.6.1.4.1.90417.1.101", "MFG:Velkor;MDL:VK-M1020;", "S");
    p.community = "another";
    netns::Agent agent;
    ASSERT_TRUE(agent.start(p, "udp:0.0.0.0@a0:161"));
    Discovery d;
    EXPECT_EQ(d.run(), 0);
    EXPECT_TRUE(d.nullList);
    EXPECT_GT(d.seconds, 6.8);
    EXPECT_LT(d.seconds, 9.0);
    const std::string text = d.log();
    EXPECT_EQ(count(text, "IPv4 sendto success!\n"), 3);
    EXPECT_EQ(count(text, "recv failed!!!,error=="), 1);
}

// The sockets of this process that a program it starts would inherit,
// looked for again and again while a call runs and once more after it.
// Sockets open before the watch began are not counted.
class InheritedSocketWatch
{
  public:
    InheritedSocketWatch()
        : before_(sockets()), thread_([this] {
              while (!stop_) {
                  look();
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~InheritedSocketWatch()
    {
        finish();
    }
    void finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        look();
    }
    std::set<int> seen, inheritable;

  private:
    // From /proc alone: the watch never touches a descriptor that the code
    // under test may be making or closing at that moment.
    static std::set<int> sockets()
    {
        std::set<int> fds;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                char link[64] = {};
                const std::string path = std::string("/proc/self/fd/") + e->d_name;
                if (readlink(path.c_str(), link, sizeof link - 1) > 0 &&
                    strncmp(link, "socket:", 7) == 0)
                    fds.insert(atoi(e->d_name));
            }
            closedir(d);
        }
        return fds;
    }
    // The descriptor's flags as /proc shows them (close-on-exec as
    // O_CLOEXEC); -1 when it is gone.
    static long flags_of(int fd)
    {
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                return strtol(octal.c_str(), nullptr, 8);
            }
        }
        return -1;
    }
    void look()
    {
        for (int fd : sockets()) {
            if (before_.count(fd) != 0)
                continue;
            const long flags = flags_of(fd);
            if (flags < 0)
                continue;
            seen.insert(fd);
            if ((flags & O_CLOEXEC) == 0)
                inheritable.insert(fd);
        }
    }

    std::set<int> before_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A viewer or an OCR tool that a front end starts must not keep the
// device's connection: every socket the backend makes is close-on-exec, the
// slot's and those a call keeps to itself.
TEST(NetSockets, EveryOneIsCloseOnExec)
{
    REQUIRE_NAMESPACES();
    ASSERT_TRUE(netns::enter_private_namespace());
    Fd listener = bound_loopback(SOCK_STREAM);
    ASSERT_GE(listener.get(), 0);
    // An agent on 127.0.0.1:161 that answers every datagram with junk, so
    // that the device-ID query ends after its pauses.
    Fd agent(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in at = loopback_address(161);
    ASSERT_EQ(bind(agent.get(), reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
    timeval tick{0, 100000};
    setsockopt(agent.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    std::atomic<bool> done{false};
    std::thread junk([&] {
        while (!done) {
            unsigned char b[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(agent.get(), b, sizeof b, 0, reinterpret_cast<sockaddr *>(&from), &len) <
                0)
                continue;
            for (int i = 0; i < 2; i++)
                sendto(agent.get(), "junk", 4, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });

    Discovery quiet; // keeps the trace out of the test's output
    const struct {
        const char *what;
        std::function<void()> call;
    } cases[] = {
        {"TCP channel",
         [&] { ASSERT_TRUE(TCP_Connect("127.0.0.1", local_port(listener.get()), 2)); }},
        {"UDP channel", [] { ASSERT_TRUE(UDP_Setup("127.0.0.1", 161)); }},
        {"device-ID query",
         [] {
             char id[64];
             EXPECT_FALSE(getSNMP1284DeviceId("127.0.0.1", id, sizeof id));
         }},
        {"discovery",
         [] {
             VELKOR_Scanner *list = nullptr;
             EXPECT_EQ(Net_FindScanner(&list), 0);
         }},
        {"query of one device",
         [] {
             VELKOR_Scanner *list = nullptr;
             EXPECT_EQ(Net_QueryScanner("127.0.0.1", &list), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        InheritedSocketWatch watch;
        c.call();
        watch.finish();
        TCP_Close();
        EXPECT_FALSE(watch.seen.empty()) << "the watch saw no socket at all";
        EXPECT_TRUE(watch.inheritable.empty());
    }
    done = true;
    junk.join();
}

// The answer of a printer to the discovery request with this request id.
Bytes discovery_answer(const std::string &objectId, const Bytes &requestId)
{
    return get_response(
        {
            {oid("1.3.6.1.2.1.1.5.0"), ber(0x04, text("sender"))},
            {oid("1.3.6.1.2.1.1.2.0"), ber(0x06, oid(objectId))},
            {oid("1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1"), ber(0x04, text("MFG:Velkor;MDL:VK-M1020;"))},
            {oid("1.3.6.1.2.1.43.5.1.1.17.1"), ber(0x04, text("SN-SENDER"))},
        },
        0, 0, requestId);
}

// A host on the test's network that keeps sending to the discovering
// socket: it learns the socket's address and the request id from the
// request it sees on port 161, then sends its datagrams every half second,
// each from port 161 or from a port of its own, until discovery has ended
// or 30 s have passed.
class Sender
{
  public:
    struct Datagram {
        bool fromAgentPort;
        std::function<Bytes(const Bytes &requestId)> make;
    };
    explicit Sender(std::vector<Datagram> datagrams)
        : agent_(socket(AF_INET, SOCK_DGRAM, 0)), other_(socket(AF_INET, SOCK_DGRAM, 0))
    {
        int on = 1;
        setsockopt(agent_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(161);
        bound = bind(agent_.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
        timeval wait{5, 0};
        setsockopt(agent_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        thread_ = std::thread([this, datagrams = std::move(datagrams)] {
            unsigned char b[2048];
            sockaddr_in to{};
            socklen_t len = sizeof to;
            Bytes id;
            while (id.empty()) { // the leading two bytes come first
                len = sizeof to;
                const ssize_t n =
                    recvfrom(agent_.get(), b, sizeof b, 0, reinterpret_cast<sockaddr *>(&to), &len);
                if (n < 0)
                    return;
                id = request_id_of(b, static_cast<size_t>(n));
            }
            const auto end = Clock::now() + std::chrono::seconds(30);
            while (!stop_ && Clock::now() < end) {
                for (const Datagram &d : datagrams) {
                    const Bytes bytes = d.make(id);
                    sendto(d.fromAgentPort ? agent_.get() : other_.get(), bytes.data(),
                           bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), len);
                    sent++;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
    }
    ~Sender()
    {
        stop_ = true;
        thread_.join();
    }
    bool bound = false;
    std::atomic<int> sent{0};

  private:
    Fd agent_, other_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One network of the test's own, 10.77.5.0/24, with this process on it.
void one_network()
{
    ASSERT_TRUE(netns::enter_private_namespace());
    ASSERT_TRUE(netns::run("ip link add a0 type veth peer name a0p"));
    ASSERT_TRUE(netns::run("ip addr add 10.77.5.1/24 brd 10.77.5.255 dev a0"));
    ASSERT_TRUE(netns::run("ip link set a0 up") && netns::run("ip link set a0p up"));
}

Sender::Datagram fixed(bool fromAgentPort, const Bytes &bytes)
{
    return {fromAgentPort, [bytes](const Bytes &) { return bytes; }};
}

// Junk on the agent port, well-formed answers from any other port and
// answers to another request keep coming, but none stretches the
// listening: it ends 5 s after the requests, as when nobody answers.
TEST(NetDiscovery, DatagramsThatAreNoAgentsAnswerDoNotStretchTheListening)
{
    REQUIRE_NAMESPACES();
    one_network();
    auto supported = [](const Bytes &id) {
        return discovery_answer("1.3.6.1.4.1.90417.1.101", id);
    };
    Sender sender({fixed(true, text("junk, not SNMP")),
                   {false, supported},
                   fixed(true, discovery_answer("1.3.6.1.4.1.90417.1.101", {0x00})),
                   fixed(true, Bytes{0x30, 0x03, 0x02, 0x01})});
    ASSERT_TRUE(sender.bound);
    Discovery d;
    EXPECT_EQ(d.run(), 0);
    EXPECT_GT(d.seconds, 6.8);
    EXPECT_LT(d.seconds, 9.0);
    const std::string text = d.log();
    EXPECT_GE(count(text, "read size="), 16) << "the datagrams were read while listening";
    EXPECT_EQ(count(text, "Response from"), 0) << "none was taken for an answer";
    // The end comes as a receive that times out or, datagrams arriving to
    // the last moment, as the time being over.
    EXPECT_EQ(count(text, "recv failed!!!,error==") + count(text, "listening time is over\n"), 1);
}

// A device that answers again and again keeps the listening going, but
// only up to the cap of the whole phase.
TEST(NetDiscovery, AnswersKeepTheListeningGoingUpToItsCap)
{
    REQUIRE_NAMESPACES();
    one_network();
    Sender sender(
        {{true, [](const Bytes &id) { return discovery_answer("1.3.6.1.4.1.90417.1.101", id); }}});
    ASSERT_TRUE(sender.bound);
    Discovery d;
    ASSERT_EQ(d.run(), 1);
    EXPECT_STREQ(d.records.get()[0].ipaddress, "10.77.5.1");
    EXPECT_STREQ(d.records.get()[0].serial, "SN-SENDER");
    // 2 s of requests, then 20 s of listening.
    EXPECT_GT(d.seconds, 21.5);
    EXPECT_LT(d.seconds, 23.5);
    EXPECT_GE(sender.sent.load(), 40);
}

// What an agent's answer must be to give a record: the four objects asked,
// found by their names in any order, each once and nothing more, answering
// this request; and what the record's texts are when the answer carries
// control characters (a forged line in a front end's listing, a tab or a
// newline in the printer cache).
TEST(NetAnswer, BindingsByNameRequestIdAndCleanTexts)
{
    const Bytes id = {0x12, 0x34};
    const INT32 kRequestId = 0x1234;
    const Binding sysName = {oid("1.3.6.1.2.1.1.5.0"), ber(0x04, text("vk-scan"))};
    const Binding objectId = {oid("1.3.6.1.2.1.1.2.0"), ber(0x06, oid("1.3.6.1.4.1.90533.7.1"))};
    const Binding deviceId = {oid("1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1"),
                              ber(0x04, text("MFG:Tamrik;MDL:TM-4010f;"))};
    const Binding serial = {oid("1.3.6.1.2.1.43.5.1.1.17.1"), ber(0x04, text("SN-1"))};
    auto with = [](Binding b, const Bytes &value) {
        b.value = value;
        return b;
    };
    const struct {
        const char *what;
        std::vector<Binding> bindings;
        Bytes requestId;
        const char *brand, *model, *serial; // brand null: no record
    } cases[] = {
        {"the four in the order asked",
         {sysName, objectId, deviceId, serial},
         id,
         "Tamrik",
         "TM-4010f",
         "SN-1"},
        {"another order", {serial, deviceId, sysName, objectId}, id, "Tamrik", "TM-4010f", "SN-1"},
        {"another request id",
         {sysName, objectId, deviceId, serial},
         {0x12, 0x35},
         nullptr,
         nullptr,
         nullptr},
        {"request id 0", {sysName, objectId, deviceId, serial}, {0x00}, nullptr, nullptr, nullptr},
        {"four times sysObjectID",
         {objectId, objectId, objectId, objectId},
         id,
         nullptr,
         nullptr,
         nullptr},
        {"one object twice, one missing",
         {sysName, objectId, deviceId, deviceId},
         id,
         nullptr,
         nullptr,
         nullptr},
        {"an object that was not asked",
         {sysName, objectId, deviceId, serial, {oid("1.3.6.1.2.1.1.1.0"), ber(0x04, text("x"))}},
         id,
         nullptr,
         nullptr,
         nullptr},
        {"three of the four", {sysName, objectId, deviceId}, id, nullptr, nullptr, nullptr},
        {"sysName as a number",
         {with(sysName, ber(0x02, {0x41})), objectId, deviceId, serial},
         id,
         nullptr,
         nullptr,
         nullptr},
        {"the object id as text",
         {sysName, with(objectId, ber(0x04, text("1.3.6.1.4.1.90533.7.1"))), deviceId, serial},
         id,
         "Tamrik",
         "TM-4010f",
         "SN-1"},
        {"the object id as text with a tab",
         {sysName, with(objectId, ber(0x04, text("1.3.6.1.4.1.90417\t7"))), deviceId, serial},
         id,
         nullptr,
         nullptr,
         nullptr},
        {"the object id as text, empty",
         {sysName, with(objectId, ber(0x04, {})), deviceId, serial},
         id,
         nullptr,
         nullptr,
         nullptr},
        {"control characters in the model and the serial",
         {sysName, objectId,
          with(deviceId, ber(0x04, text("MFG:Tam\x1brik;MDL:TM\n\x1b[2Kdevice `x' is a;"))),
          with(serial, ber(0x04, text("SN\t1\x7f\xc3\xa4")))},
         id,
         "Tam?rik",
         "TM??[2Kdevice `x' is a",
         "SN?1???"},
        {"no maker: the model is the cleaned sysName",
         {with(sysName, ber(0x04, text(std::string("Lobby\r\nprinter\0x", 16)))), objectId,
          with(deviceId, ber(0x04, text("MDL:TM-4010f;"))), serial},
         id,
         "",
         "Lobby??printer?x",
         "SN-1"},
    };
    FILE *log = tmpfile();
    px_dbg_start(nullptr, nullptr, log);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(161);
    from.sin_addr.s_addr = inet_addr("10.77.8.9");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes answer = get_response(c.bindings, 0, 0, c.requestId);
        NetFound found;
        const bool read = NetReadAnswer(answer.data(), static_cast<INT32>(answer.size()),
                                        kRequestId, from, found);
        ASSERT_EQ(read, c.brand != nullptr);
        if (!read)
            continue;
        EXPECT_STREQ(found.record.brandName, c.brand);
        EXPECT_STREQ(found.record.modelName, c.model);
        EXPECT_STREQ(found.record.serial, c.serial);
        EXPECT_STREQ(found.record.deviceURI, "socket://10.77.8.9");
        EXPECT_EQ(found.objectId, "1.3.6.1.4.1.90533.7.1");
    }
    g_info_file = nullptr;
    const std::string text = stream_text(log);
    fclose(log);
    EXPECT_NE(text.find("    SystemName = Lobby??printer?x\n"), std::string::npos) << text;
    for (char control : {'\x1b', '\r', '\t', '\x7f'})
        EXPECT_EQ(text.find(control), std::string::npos) << "the log holds " << int(control);
}

TEST(DeviceIdValue, KeysOfAnIeee1284String)
{
    const struct {
        const char *id, *key;
        const char *value; // null: not found
    } cases[] = {
        {"MFG:Velkor;MDL:VK-1;", "MFG", "Velkor"},
        {"MFG:Velkor;MDL:VK-1;", "MDL", "VK-1"},
        {"MFG:Velkor;MDL:VK-1", "MDL", "VK-1"},
        {"MFG:Velkor;MDL:VK-1;", "MODEL", nullptr},
        {"MFG:A;MFG:B;", "MFG", "A"},
        {"MFG:;MDL:x;", "MFG", ""},
        {"XMDL:ghost;MDL:real;", "MDL", "ghost"},
        {"", "MFG", nullptr},
        {"MFG", "MFG", nullptr},
    };
    for (const auto &c : cases) {
        char *v = GetValueFrom1284DeviceID(c.id, c.key);
        if (c.value == nullptr) {
            EXPECT_EQ(v, nullptr) << c.id << " " << c.key;
        } else {
            ASSERT_NE(v, nullptr) << c.id << " " << c.key;
            EXPECT_STREQ(v, c.value) << c.id << " " << c.key;
        }
        free(v);
    }
    // Values are cut to fit the 512-byte block.
    std::string longId = "MDL:" + std::string(1000, 'm') + ";";
    char *v = GetValueFrom1284DeviceID(longId.c_str(), "MDL");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(strlen(v), 511u - 4u);
    free(v);
}

} // namespace
