/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The device list, opening and closing, as a front end sees them: printers
// simulated on a veth network of the test's own namespace (SNMP agents of the
// simulator) and on the emulated USB bus. Listing broadcasts, so it runs only
// in that namespace, and each listing costs one 5 s listening phase: the
// tests list as seldom as they can.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/net_query.h"
#include "capture.h"
#include "common/debugtool.h"
#include "sane_api/entry.h"
#include "driver/registry.h"
#include "velkor_handle.h"
#include "tests/sane_api/sane_test_env.h"
#include "tools/sim/device_model.h"
#include "tools/sim/snmp_responder.h"
#include "tools/sim/usb_transport.h"

namespace
{

const char kNetUri[] = "socket://10.77.61.1";
const char kUsbSerial[] = "TM4010F-USB-0001";
const char kUsbUri[] = "usb://F2D6:3004:TM4010F-USB-0001";

using Clock = std::chrono::steady_clock;
long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One network of the test's namespace (10.77.61.0/24 on a veth) and the
// emulated USB bus, on which printers are put; the backend initialised, its
// log kept.
class Devices : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NAMESPACES();
        sane_test::forget_remembered_printers();
        ASSERT_TRUE(netns::run("ip link add tb0 type veth peer name tb0p"));
        ASSERT_TRUE(netns::run("ip addr add 10.77.61.1/24 brd 10.77.61.255 dev tb0"));
        ASSERT_TRUE(netns::run("ip link set tb0 up") && netns::run("ip link set tb0p up"));
        bed_ = std::make_unique<usbemu::Testbed>();
        ASSERT_TRUE(usbemu::in_mock_environment());
        ASSERT_EQ(sane_tamrik_init(nullptr, nullptr), SANE_STATUS_GOOD);
        log_ = tmpfile();
        px_dbg_start(nullptr, nullptr, log_);
    }
    // Leaves the process as SetUp found it, so that the next case in the
    // same process starts alike: no log sink on the closed file (a null
    // argument to px_dbg_start leaves a sink as it is), no tb0.
    void TearDown() override
    {
        sane_tamrik_exit();
        g_info_file = nullptr;
        if (log_ != nullptr)
            fclose(log_);
        usb_.reset();
        usb_model_.reset();
        agents_.clear();
        bed_.reset();
        netns::run("ip link del tb0");
    }

    // Two more addresses on the network, for more printers. A listing
    // probes every address for 2 s, so they come only where they are needed.
    static void more_addresses()
    {
        for (const char *extra : {"10.77.61.2/24", "10.77.61.3/24"})
            ASSERT_TRUE(netns::run(std::string("ip addr add ") + extra + " dev tb0"));
    }

    // A network printer's SNMP agent at address (0.0.0.0: every address of
    // the namespace, which the broadcast reaches).
    tamrik_sim::SnmpResponder &agent(const std::string &address, tamrik_sim::SnmpIdentity id = {})
    {
        agents_.push_back(std::make_unique<tamrik_sim::SnmpResponder>(id));
        std::string error;
        EXPECT_TRUE(agents_.back()->start(address, 161, &error)) << error;
        return *agents_.back();
    }
    void usb_printer()
    {
        tamrik_sim::UsbIdentity id;
        id.serial = kUsbSerial;
        usb_model_ = std::make_unique<tamrik_sim::DeviceModel>();
        usb_ = std::make_unique<tamrik_sim::UsbTransport>(bed_->get(), *usb_model_, id);
    }
    const SANE_Device **list(SANE_Status want = SANE_STATUS_GOOD)
    {
        EXPECT_TRUE(netns::in_own_namespace()) << "refusing to list outside the test's namespace";
        const SANE_Device **devices = nullptr;
        EXPECT_EQ(sane_tamrik_get_devices(&devices, SANE_FALSE), want);
        return devices;
    }
    static velkor_scanner_t &record(SANE_Handle h)
    {
        return *static_cast<velkor_scanner_t *>(h);
    }
    std::string log()
    {
        return stream_text(log_);
    }

    std::unique_ptr<usbemu::Testbed> bed_;
    std::unique_ptr<tamrik_sim::DeviceModel> usb_model_;
    std::unique_ptr<tamrik_sim::UsbTransport> usb_;
    std::vector<std::unique_ptr<tamrik_sim::SnmpResponder>> agents_;
    FILE *log_ = nullptr;
};

TEST_F(Devices, ListsTheUsbPrinterThenTheNetworkPrinter)
{
    agent("0.0.0.0");
    usb_printer();
    const SANE_Device **devices = list();
    ASSERT_NE(devices, nullptr);
    const struct {
        const char *name, *vendor, *model, *type;
    } want[] = {
        {kUsbUri, "Tamrik", "TM-4010f", "Scanner"},
        {kNetUri, "Tamrik", "TM-4010f", "Scanner"},
    };
    for (size_t i = 0; i < std::size(want); ++i) {
        ASSERT_NE(devices[i], nullptr) << i;
        EXPECT_STREQ(devices[i]->name, want[i].name);
        EXPECT_STREQ(devices[i]->vendor, want[i].vendor);
        EXPECT_STREQ(devices[i]->model, want[i].model);
        EXPECT_STREQ(devices[i]->type, want[i].type);
    }
    EXPECT_EQ(devices[2], nullptr);
    const std::string text = log();
    for (const char *line :
         {"Run into sane_get_devices\n", "Found devices: 2\n",
          "[0]productName:usb://F2D6:3004:TM4010F-USB-0001\n",
          "[1]productName:socket://10.77.61.1\n", "Return after attach_devices, total=2\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    // Listed names open from the registry, without asking the devices again.
    const int asked = agents_[0]->requests();
    for (const char *name : {kUsbUri, kNetUri}) {
        SCOPED_TRACE(name);
        SANE_Handle h = nullptr;
        ASSERT_EQ(sane_tamrik_open(name, &h), SANE_STATUS_GOOD);
        EXPECT_STREQ(record(h).device.deviceURI, name);
        EXPECT_TRUE(record(h).device.isSupportADF);
        sane_tamrik_close(h);
    }
    EXPECT_EQ(agents_[0]->requests(), asked);
    EXPECT_EQ(log().find("Run into findScannerFromName"), std::string::npos);
}

TEST_F(Devices, NoPrinterIsAccessDenied)
{
    ASSERT_TRUE(netns::run("ip link del tb0")); // loopback alone
    const SANE_Device **devices = nullptr;
    const SANE_Device *sentinel[] = {nullptr};
    devices = sentinel;
    ASSERT_TRUE(netns::in_own_namespace());
    EXPECT_EQ(sane_tamrik_get_devices(&devices, SANE_TRUE), SANE_STATUS_ACCESS_DENIED);
    EXPECT_EQ(devices, sentinel);
    EXPECT_NE(log().find("Found devices: 0\n"), std::string::npos);
}

TEST_F(Devices, NullArgumentsAreRefused)
{
    const auto start = Clock::now();
    EXPECT_EQ(sane_tamrik_get_devices(nullptr, SANE_FALSE), SANE_STATUS_INVAL);
    SANE_Handle h = nullptr;
    EXPECT_EQ(sane_tamrik_open(nullptr, &h), SANE_STATUS_INVAL);
    EXPECT_EQ(sane_tamrik_open(kNetUri, nullptr), SANE_STATUS_INVAL);
    EXPECT_EQ(h, nullptr);
    sane_tamrik_close(nullptr);
    EXPECT_LT(ms_since(start), 500) << "nothing is looked for";
}

// scanimage -d, saned and saved devices open a name that no listing in the
// process has seen: the device is asked by its name alone, never by broadcast.
TEST_F(Devices, OpensANameWithoutListing)
{
    more_addresses();
    tamrik_sim::SnmpResponder &printer = agent("10.77.61.1");
    tamrik_sim::SnmpIdentity other_maker;
    other_maker.sys_object_id = "1.3.6.1.4.1.9999.1";
    agent("10.77.61.2", other_maker);
    usb_printer();
    // The status says what happened; the trace says it too, and what to try.
    const char *kNotAName = "scanimage -L lists the names of the scanners found";
    const struct {
        const char *name;
        SANE_Status status;
        long long min_ms, max_ms;
        const char *trace; // null: nothing asked of it
    } cases[] = {
        {kNetUri, SANE_STATUS_GOOD, 0, 1000, nullptr},
        {kUsbUri, SANE_STATUS_GOOD, 0, 3000, nullptr},
        // a network device that is asked again is the registry's by now
        {kNetUri, SANE_STATUS_GOOD, 0, 100, nullptr},
        // nobody at the address: the query's time-out
        {"socket://10.77.61.9", SANE_STATUS_IO_ERROR, 1900, 3000,
         "no answer from 10.77.61.9 (UDP port 161) within 2 s; check that the printer is on"},
        // an agent of another maker's printer: its answer ends the query
        {"socket://10.77.61.2", SANE_STATUS_INVAL, 0, 1000,
         "10.77.61.2 answers, but not as a scanner of this backend"},
        // a broadcast address of the network: the system refuses to send
        {"socket://10.77.61.255", SANE_STATUS_INVAL, 0, 500, "10.77.61.255 cannot be asked"},
        // not one host: nothing is sent
        {"socket://255.255.255.255", SANE_STATUS_INVAL, 0, 500, "with the dotted IPv4 address"},
        {"socket://224.0.0.1", SANE_STATUS_INVAL, 0, 500, kNotAName},
        {"socket://0.0.0.0", SANE_STATUS_INVAL, 0, 500, kNotAName},
        {"socket://10.77.61", SANE_STATUS_INVAL, 0, 500, kNotAName},
        {"socket://host.example", SANE_STATUS_INVAL, 0, 500, "(no host names, no ports)"},
        {"socket://10.77.61.1:53010", SANE_STATUS_INVAL, 0, 500, kNotAName},
        {"socket://10.77.61.1 ", SANE_STATUS_INVAL, 0, 500, kNotAName},
        // another USB printer than the one attached
        {"usb://F2D6:3004:TM4010F-OTHER", SANE_STATUS_IO_ERROR, 0, 3000,
         "no such USB scanner is attached (attached: usb://F2D6:3004:TM4010F-USB-0001)"},
        // malformed USB names, and a USB id of no catalogued model
        {"usb://F2D6:3004", SANE_STATUS_INVAL, 0, 100, "not a USB name of the form"},
        {"usb://F2D6X:3004:S", SANE_STATUS_INVAL, 0, 100, "not a USB name of the form"},
        {"usb://1234:5678:S", SANE_STATUS_INVAL, 0, 100, "no model of this backend has the USB id"},
        // neither form (the dll meta-backend passes a name without tamrik:)
        {"bogus", SANE_STATUS_INVAL, 0, 100, "neither usb://VVVV:PPPP:SERIAL nor socket://ADDRESS"},
        {"tamrik:socket://10.77.61.1", SANE_STATUS_INVAL, 0, 100, kNotAName},
        {"", SANE_STATUS_INVAL, 0, 100, kNotAName},
        {"file:///tmp/page.jpg", SANE_STATUS_INVAL, 0, 100, kNotAName},
        {"socket://10.77.61.\x1b[2K", SANE_STATUS_INVAL, 0, 100, "socket://10.77.61.?[2K: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "'");
        const int asked = printer.requests();
        const long before = static_cast<long>(log().size());
        SANE_Handle h = nullptr;
        const auto start = Clock::now();
        EXPECT_EQ(sane_tamrik_open(c.name, &h), c.status);
        const long long ms = ms_since(start);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LE(ms, c.max_ms);
        const std::string trace = log().substr(static_cast<size_t>(before));
        EXPECT_EQ(trace.find("Local broadcast address"), std::string::npos) << trace;
        if (c.trace != nullptr) {
            EXPECT_NE(trace.find(std::string("open ")), std::string::npos) << trace;
            EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
        }
        if (c.status == SANE_STATUS_GOOD) {
            EXPECT_STREQ(record(h).device.deviceURI, c.name);
            EXPECT_STREQ(record(h).device.modelName, "TM-4010f");
            sane_tamrik_close(h);
        } else {
            EXPECT_EQ(h, nullptr);
        }
        if (strcmp(c.name, kNetUri) != 0) {
            EXPECT_EQ(printer.requests(), asked) << "asked a device that was not named";
        }
    }
    // The printer asked by name was asked once, and was found as network
    // discovery would have found it.
    EXPECT_EQ(printer.requests(), 1);
    const VELKOR_Scanner *r = getScannerFromName(kNetUri);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->ipaddress, "10.77.61.1");
    EXPECT_EQ(r->port, 53010);
    EXPECT_EQ(r->type_io, IOTYPE_NET);
    EXPECT_STREQ(r->serial, "TM4010F-SIM-0001");
}

// Devices opened by name join the registry after what a listing put there,
// and the list handed out stays readable however often that happens.
TEST_F(Devices, OpeningByNameKeepsTheListedDevices)
{
    agent("0.0.0.0");
    usb_printer();
    const SANE_Device **devices = list();
    ASSERT_NE(devices, nullptr);
    ASSERT_NE(devices[1], nullptr);
    agents_.clear(); // the listed network printer goes away
    more_addresses();
    agent("10.77.61.2");
    agent("10.77.61.3");
    for (const char *name : {"socket://10.77.61.2", "socket://10.77.61.3", kUsbUri, kNetUri}) {
        SCOPED_TRACE(name);
        SANE_Handle h = nullptr;
        EXPECT_EQ(sane_tamrik_open(name, &h), SANE_STATUS_GOOD);
        sane_tamrik_close(h);
    }
    EXPECT_STREQ(devices[0]->name, kUsbUri);
    EXPECT_STREQ(devices[1]->name, kNetUri);
    EXPECT_STREQ(devices[1]->model, "TM-4010f");
}

// The query of one address takes answers from that address's port 161 only.
TEST_F(Devices, QueryTakesOnlyTheAgentsAnswer)
{
    more_addresses();
    std::map<std::string, tamrik_sim::SnmpValue> objects = {
        {"1.3.6.1.2.1.1.5.0", {false, "TM-4010f"}},
        {"1.3.6.1.2.1.1.2.0", {true, "1.3.6.1.4.1.90533.7.1"}},
        {"1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1", {false, "MFG:Tamrik;MDL:TM-4010f;"}},
        {"1.3.6.1.2.1.43.5.1.1.17.1", {false, "TM4010F-SIM-0001"}},
    };
    const struct {
        const char *what;
        const char *from_address;
        int from_port;
        int found;
    } cases[] = {
        {"the agent itself", "10.77.61.1", 161, 1},
        {"the agent's address, another port", "10.77.61.1", 1161, 0},
        {"another address, port 161", "10.77.61.2", 161, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fake agent: receives the request on 10.77.61.1:161 and answers
        // it from the case's address and port.
        const int in = socket(AF_INET, SOCK_DGRAM, 0);
        const int out = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(out, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(161);
        inet_pton(AF_INET, "10.77.61.1", &a.sin_addr);
        ASSERT_EQ(bind(in, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_port = htons(static_cast<uint16_t>(c.from_port));
        inet_pton(AF_INET, c.from_address, &b.sin_addr);
        if (c.from_port != 161 || strcmp(c.from_address, "10.77.61.1") != 0) {
            ASSERT_EQ(bind(out, reinterpret_cast<sockaddr *>(&b), sizeof b), 0);
        }
        std::thread fake([&] {
            for (int copies = 0; copies < 2; ++copies) {
                pollfd p{in, POLLIN, 0};
                if (poll(&p, 1, 3000) != 1)
                    return;
                uint8_t request[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(in, request, sizeof request, 0,
                                           reinterpret_cast<sockaddr *>(&from), &len);
                if (n <= 0)
                    return;
                const auto answer =
                    tamrik_sim::ber::Answer(request, static_cast<size_t>(n), "rdcomm", objects);
                if (!answer)
                    continue;
                const int via = c.found ? in : out;
                sendto(via, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr *>(&from),
                       len);
                if (c.found)
                    return;
            }
        });
        VELKOR_Scanner *found = nullptr;
        EXPECT_EQ(Net_QueryScanner("10.77.61.1", &found), c.found);
        fake.join();
        if (c.found) {
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found->deviceURI, kNetUri);
        } else {
            EXPECT_EQ(found, nullptr);
        }
        free(found);
        close(in);
        close(out);
    }
}

} // namespace
