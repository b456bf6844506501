/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// tamrik-tool against the simulated printer on a network of its own: each
// case makes a network namespace with one veth pair (10.77.31.1/24) and runs
// the simulator's SNMP agent and scan channel and the tool inside it, so that
// nothing the tool sends can reach this machine's networks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/transport/net/netns.h"
#include "tool/tool_process.h"
#include "tools/sim/device_model.h"
#include "tools/sim/snmp_responder.h"
#include "tools/sim/tcp_server.h"

namespace
{

using tooltest::RunTool;
using tooltest::ToolResult;

const char kAddress[] = "10.77.31.1";

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

tamrik_sim::DeviceConfig device(int sheets, int busy_locks = 0, int warmup_locks = 0)
{
    tamrik_sim::DeviceConfig c;
    c.sheets = sheets;
    c.busy_locks = busy_locks;
    c.warmup_locks = warmup_locks;
    return c;
}

class ToolOnNetwork : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0 || !netns::run("command -v ip"))
            GTEST_SKIP() << "network namespaces need root and ip";
        ASSERT_TRUE(netns::enter_private_namespace());
        ASSERT_TRUE(netns::run("ip link add t0 type veth peer name t0p"));
        ASSERT_TRUE(netns::run(std::string("ip addr add ") + kAddress + "/24 brd + dev t0"));
        ASSERT_TRUE(netns::run("ip link set t0 up") && netns::run("ip link set t0p up"));
        ASSERT_TRUE(netns::in_own_namespace()) << "refusing to run the tool here";
        // The printer cache the tool shows is the case's own.
        setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    }

    // The simulator on the standard ports of every address of the namespace.
    void start_printer(tamrik_sim::DeviceConfig config = {}, tamrik_sim::SnmpIdentity id = {})
    {
        model_ = std::make_unique<tamrik_sim::DeviceModel>(std::move(config));
        server_ = std::make_unique<tamrik_sim::TcpServer>(*model_);
        agent_ = std::make_unique<tamrik_sim::SnmpResponder>(std::move(id));
        std::string error;
        ASSERT_TRUE(server_->start("0.0.0.0", 53010, &error)) << error;
        ASSERT_TRUE(agent_->start("0.0.0.0", 161, &error)) << error;
    }

    // The command ids the device received, in order.
    std::string commands() const
    {
        std::string ids;
        for (const tamrik_sim::Command &c : model_->commands())
            ids += static_cast<char>(c.id);
        return ids;
    }

    netns::TempDir cache_;
    std::unique_ptr<tamrik_sim::DeviceModel> model_;
    std::unique_ptr<tamrik_sim::TcpServer> server_;
    std::unique_ptr<tamrik_sim::SnmpResponder> agent_;
};

// Network discovery finds the simulator by its broadcast; --dump shows the
// request and the answer that the unicast query got.
TEST_F(ToolOnNetwork, DiscoverListsThePrinterAndDumpsItsAnswer)
{
    start_printer(device(1));
    const ToolResult r = RunTool({"discover", "--no-usb", "--dump"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], std::string("tamrik:socket://") + kAddress);
    EXPECT_EQ(lines[1], "    Tamrik TM-4010f, serial TM4010F-SIM-0001, flatbed and feeder");
    EXPECT_EQ(lines[2], std::string("    scan channel TCP ") + kAddress + ":53010");
    EXPECT_EQ(lines.back(), "0 USB and 1 network scanner found");
    const size_t request = r.out.find("Get-Request {");
    const size_t answer = r.out.find("Get-Response {");
    ASSERT_NE(request, std::string::npos) << r.out;
    ASSERT_NE(answer, std::string::npos) << r.out;
    EXPECT_LT(request, answer);
    EXPECT_TRUE(contains(r.out.substr(answer), "String = \"MFG:Tamrik;MDL:TM-4010f;CMD:PCL,PWG;\""))
        << r.out;
    EXPECT_TRUE(contains(r.out.substr(answer), "ObjectID = 10 1.3.6.1.4.1.90533.7.1")) << r.out;
    EXPECT_TRUE(model_->commands().empty()) << "discovery talked to the scan channel";
}

// discover shows what the printer cache holds and whether each remembered
// printer answered the broadcast, without changing the file; with the cache
// off it says so.
TEST_F(ToolOnNetwork, DiscoverShowsThePrinterCache)
{
    start_printer();
    const std::string folder = cache_.path() + "/tamrik";
    const std::string path = folder + "/printers";
    const struct {
        const char *what;
        std::string file; // empty: none
        const char *conf; // tamrik.conf; null: none
        std::vector<std::string> lines;
    } cases[] = {
        {"no file yet", "", nullptr, {"printer cache " + path + ": none yet"}},
        {"two remembered",
         "10.77.31.1\t1.3.6.1.4.1.90533.7.1\tTM4010F-SIM-0001\t1700000000\n"
         "10.77.31.9\t1.3.6.1.4.1.90417.1.101\t\t0\n",
         nullptr,
         {"printer cache " + path + ": 2 remembered",
          "    tamrik:socket://10.77.31.1, object id 1.3.6.1.4.1.90533.7.1, serial "
          "TM4010F-SIM-0001, last seen 2023-11-14 22:13:20 UTC; answered the broadcast",
          "    tamrik:socket://10.77.31.9, object id 1.3.6.1.4.1.90417.1.101, serial (none), "
          "last seen 1970-01-01 00:00:00 UTC; did not answer the broadcast"}},
        {"a line that is not a printer's",
         "10.77.31.1 junk\n"
         "10.77.31.9\t1.3.6.1.4.1.90417.1.101\t\t0\n",
         nullptr,
         {"printer cache " + path + ": 1 remembered",
          "    left out (the next listing rewrites the file): " + path +
              ": line 1: not four fields",
          "    tamrik:socket://10.77.31.9, object id 1.3.6.1.4.1.90417.1.101"}},
        {"another user's file",
         "10.77.31.1\t1.3\tS\t1\n",
         nullptr,
         {"printer cache ignored (the next listing replaces it): " + path +
          ": owned by another user"}},
        {"the cache off", "10.77.31.1\t1.3\tS\t1\n", "cache off\n", {"printer cache: off in "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        netns::run("rm -rf '" + folder + "'");
        if (!c.file.empty()) {
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            std::ofstream(path) << c.file;
            if (strcmp(c.what, "another user's file") == 0) {
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            }
        }
        netns::TempDir cfg;
        if (c.conf != nullptr) {
            std::ofstream(cfg.path() + "/tamrik.conf") << c.conf;
            setenv("SANE_CONFIG_DIR", cfg.path().c_str(), 1);
        }
        const ToolResult r = RunTool({"discover", "--no-usb"});
        unsetenv("SANE_CONFIG_DIR");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 4 + c.lines.size()) << r.out;
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(lines[3 + i].substr(0, c.lines[i].size()), c.lines[i]);
        EXPECT_EQ(lines.back(), "0 USB and 1 network scanner found");
        std::ifstream after(path);
        std::string text((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, c.file) << "the tool changed the cache";
    }
}

// The device ID over SNMP, by unicast to the address of the URI; an agent
// that answers another community stays silent, and the tool says so, until
// tamrik.conf names that community.
TEST_F(ToolOnNetwork, DeviceIdAsksTheAgentOfTheUri)
{
    netns::TempDir cfg;
    std::ofstream(cfg.path() + "/tamrik.conf") << "# the site's printers\ncommunity private\n";
    struct Case {
        const char *what;
        const char *community;
        const char *config_dir; // SANE_CONFIG_DIR; null: unset
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {"the agent answers", "rdcomm", nullptr, 0, "MFG:Tamrik;MDL:TM-4010f;CMD:PCL,PWG;\n", ""},
        {"another community", "private", nullptr, 1, "",
         "tamrik-tool device-id: no SNMP answer with a device ID from 10.77.31.1\n"},
        {"the community of tamrik.conf", "private", cfg.path().c_str(), 0,
         "MFG:Tamrik;MDL:TM-4010f;CMD:PCL,PWG;\n", ""},
    };
    for (const Case &c : cases) {
        tamrik_sim::SnmpIdentity id;
        id.community = c.community;
        start_printer({}, id);
        if (c.config_dir != nullptr)
            setenv("SANE_CONFIG_DIR", c.config_dir, 1);
        else
            unsetenv("SANE_CONFIG_DIR");
        const ToolResult r = RunTool({"device-id", std::string("tamrik:socket://") + kAddress});
        unsetenv("SANE_CONFIG_DIR");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_TRUE(contains(r.err, c.err)) << c.what << ": " << r.err;
        server_.reset();
        agent_.reset();
    }
}

// Lock, feeder state and unlock, as the device answers them; a refused lock
// sends nothing more.
TEST_F(ToolOnNetwork, StatusLocksAsksAndUnlocks)
{
    struct Case {
        const char *what;
        tamrik_sim::DeviceConfig device;
        int status;
        std::vector<std::string> lines;
        std::string commands;
    } cases[] = {
        {"paper in the feeder",
         device(2),
         0,
         {"lock: ok (device status 0)", "feeder: paper loaded", "unlock: ok (device status 0)"},
         "lfu"},
        {"empty feeder",
         device(0),
         0,
         {"lock: ok (device status 0)", "feeder: empty", "unlock: ok (device status 0)"},
         "lfu"},
        {"another job holds it",
         device(0, 1),
         1,
         {"lock: busy: another job holds the scanner (device status 2)"},
         "l"},
        {"warming up", device(0, 0, 1), 1, {"lock: warming up (device status 3)"}, "l"},
    };
    for (const Case &c : cases) {
        start_printer(c.device);
        const ToolResult r = RunTool({"status", std::string("socket://") + kAddress});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        std::vector<std::string> want = {std::string("tamrik:socket://") + kAddress};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines_of(r.out), want) << c.what;
        EXPECT_EQ(commands(), c.commands) << c.what;
        server_.reset();
        agent_.reset();
    }
}

// --port reaches a scan channel on another port; where nothing listens the
// tool reports that the channel cannot be opened.
TEST_F(ToolOnNetwork, StatusOnAnotherPort)
{
    tamrik_sim::DeviceModel model;
    tamrik_sim::TcpServer server(model);
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &error)) << error;
    const std::string port = std::to_string(server.port());

    ToolResult r = RunTool({"status", "--port", port, "socket://127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(model.commands().size(), 3u);

    server.stop();
    r = RunTool({"status", "--port", port, "socket://127.0.0.1"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "tamrik-tool status: 127.0.0.1 refused port " + port + "\n");
}

// A host that does not answer on the scan port and one that refuses it are
// told apart, before anything is sent.
TEST_F(ToolOnNetwork, StatusTellsASilentHostFromARefusingOne)
{
    ASSERT_TRUE(netns::run("command -v nft")) << "nft (nftables) is not installed";
    ASSERT_TRUE(netns::run("nft add table inet tk_fw"));
    ASSERT_TRUE(netns::run("nft add chain inet tk_fw in '{ type filter hook input priority 0; }'"));
    ASSERT_TRUE(netns::run("nft add rule inet tk_fw in tcp dport 53010 drop"));
    const auto start = tooltest::Clock::now();
    ToolResult r = RunTool({"status", std::string("socket://") + kAddress});
    const double silent = std::chrono::duration<double>(tooltest::Clock::now() - start).count();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("tamrik-tool status: no answer from ") + kAddress +
                         " port 53010 within 3 s\n");
    EXPECT_GT(silent, 2.9);
    ASSERT_TRUE(netns::run("nft delete table inet tk_fw"));
    r = RunTool({"status", std::string("socket://") + kAddress});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("tamrik-tool status: ") + kAddress + " refused port 53010\n");
}

// Command lines the tool refuses before it sends anything (in the namespace
// all the same, should one of them get through); --help says what each
// command sends.
TEST_F(ToolOnNetwork, RefusesCommandLinesItDoesNotUnderstand)
{
    struct Case {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{}, "usage: tamrik-tool"},
        {{"scan"}, "unknown command 'scan'"},
        {{"discover", "--everything"}, "unknown option --everything"},
        {{"discover", "socket://10.77.31.1"}, "takes no URI"},
        {{"status"}, "usage: tamrik-tool status [--port N] URI"},
        {{"status", "--port"}, "--port needs a value"},
        {{"status", "--port", "0", "socket://10.77.31.1"}, "usage: tamrik-tool status"},
        {{"status", "ftp://10.77.31.1"}, "neither a usb:// nor a socket:// URI"},
        {{"status", "socket://printer.example"}, "dotted IPv4 address"},
        {{"device-id", "usb://F2D6:3004"}, "usb://VVVV:PPPP:SERIAL"},
        {{"device-id", "usb://F2D6X:3004:S"}, "usb://VVVV:PPPP:SERIAL"},
        {{"device-id", "socket://10.77.31.1", "socket://10.77.31.2"},
         "usage: tamrik-tool device-id"},
        {{"watch", "now"}, "usage: tamrik-tool watch"},
        {{"doctor", "socket://10.77.31.1"}, "usage: tamrik-tool doctor"},
    };
    for (const Case &c : cases) {
        const ToolResult r = RunTool(c.args);
        std::string line;
        for (const std::string &a : c.args)
            line += " " + a;
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_TRUE(contains(r.err, c.err)) << line << ": " << r.err;
        EXPECT_EQ(r.out, "") << line;
    }

    const ToolResult version = RunTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("tamrik-tool ") + TAMRIK_VERSION_TEXT + "\n");

    const ToolResult help = RunTool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *says :
         {"discover [--no-usb] [--no-net] [--dump]", "to UDP port 161 on every local IPv4",
          "by unicast to", "GET_DEVICE_ID", "one SNMPv1 GetRequest on UDP", "port 53010",
          "Sends nothing on the network", "doctor", "one TCP connection to port 53010"})
        EXPECT_TRUE(contains(help.out, says)) << says;
}

// The doctor, each case in the network of the test with the simulator on
// it: a dll.conf of the case's own (SANE_CONFIG_DIR) with its tamrik.conf,
// and the build folder as the dll meta-backend's LD_LIBRARY_PATH.
class Doctor : public ToolOnNetwork
{
  protected:
    ToolResult RunDoctor(const std::string &dll_conf, const std::string &tamrik_conf)
    {
        std::ofstream(cfg_.path() + "/dll.conf") << dll_conf;
        std::ofstream(cfg_.path() + "/tamrik.conf") << tamrik_conf;
        setenv("SANE_CONFIG_DIR", cfg_.path().c_str(), 1);
        setenv("LD_LIBRARY_PATH", TAMRIK_BUILD_DIR, 1);
        const ToolResult r = RunTool({"doctor"}, 60);
        unsetenv("SANE_CONFIG_DIR");
        unsetenv("LD_LIBRARY_PATH");
        return r;
    }
    // The line of the output that begins with a verdict and holds part.
    std::string LineWith(const ToolResult &r, const std::string &part)
    {
        for (const std::string &line : lines_of(r.out))
            if (contains(line, part))
                return line;
        return "(no line with " + part + ")";
    }
    netns::TempDir cfg_;
};

// A working bed: the backend named and loadable, the printer found by the
// broadcast and its scan port open (a connection, nothing sent on it), and
// one scanner that can be used.
TEST_F(Doctor, AWorkingBed)
{
    start_printer();
    const ToolResult r = RunDoctor("# ours\ntamrik\n", "");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string address = kAddress;
    const std::vector<std::string> lines = lines_of(r.out);
    for (const std::string &line : std::vector<std::string>{
             "ok    dll meta-backend: tamrik is named in " + cfg_.path() + "/dll.conf",
             "ok    backend: " + std::string(TAMRIK_BUILD_DIR) + "/libsane-tamrik.so.1 loads",
             std::string("--    USB: no scanner of the catalogue is attached"),
             "ok    network: t0 " + address + "/24, broadcast 10.77.31.255",
             "ok    broadcast: 1 printer answered: tamrik:socket://" + address +
                 " (Tamrik TM-4010f)",
             "ok    tamrik:socket://" + address +
                 " (Tamrik TM-4010f, broadcast): answers SNMP, scan port 53010 open",
             "--    printer cache: none yet at " + cache_.path() +
                 "/tamrik/printers; the first listing writes it",
             "1 scanner can be used: tamrik:socket://" + address,
         })
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                            << r.out;
    EXPECT_TRUE(model_->commands().empty()) << "the doctor sent a command on the scan channel";
}

// What fails says what to do, one line each: a config folder whose dll.conf
// does not name the backend (no scanner can be used, whatever answers), a
// device line nobody answers, and a scan port that refuses.
TEST_F(Doctor, WhatFailsSaysWhatToDo)
{
    start_printer();
    ToolResult r = RunDoctor("net\n#tamrik\n", "device socket://10.77.31.99\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(LineWith(r, "dll meta-backend"),
              "FAIL  dll meta-backend: no dll.conf or dll.d file of SANE_CONFIG_DIR's folders "
              "names tamrik, so front ends never load it; add the line \"tamrik\" to " +
                  cfg_.path() + "/dll.conf");
    EXPECT_EQ(LineWith(r, "10.77.31.99"),
              "FAIL  tamrik:socket://10.77.31.99 (device line): no SNMP answer within 2 s; check "
              "that the printer is on and reachable from here, and that its SNMP community is "
              "\"rdcomm\" (tamrik.conf: community NAME)");
    EXPECT_EQ(lines_of(r.out).back(),
              "no scanner can be used: front ends do not load the backend (above)");

    r = RunDoctor("tamrik\n", "device socket://10.77.31.99\n");
    EXPECT_EQ(r.status, 0) << "the printer of the broadcast can be used\n" << r.out;
    EXPECT_EQ(LineWith(r, "10.77.31.99").substr(0, 6), "FAIL  ");

    server_.reset();
    r = RunDoctor("tamrik\n", "");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(LineWith(r, "refused port"),
              std::string("FAIL  tamrik:socket://") + kAddress +
                  " (Tamrik TM-4010f, broadcast): answers SNMP, but " + kAddress +
                  " refused port 53010; check that the printer's network scanning is on");
    EXPECT_EQ(lines_of(r.out).back(), "no scanner can be used");
}

// A firewall that drops the answers to the broadcast (they match no
// request it saw) but lets the unicast answer of a device line through:
// the doctor names the rule to add, and the printer can still be used.
TEST_F(Doctor, AFirewallThatDropsTheBroadcastsAnswers)
{
    ASSERT_TRUE(netns::run("command -v nft")) << "nft (nftables) is not installed";
    start_printer();
    ASSERT_TRUE(netns::run("nft add table inet tk_fw"));
    ASSERT_TRUE(netns::run("nft add chain inet tk_fw in '{ type filter hook input priority 0; }'"));
    ASSERT_TRUE(netns::run("nft add rule inet tk_fw in udp sport 161 ct state new drop"));
    const ToolResult r = RunDoctor("tamrik\n", std::string("device socket://") + kAddress + "\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(LineWith(r, "broadcast:").substr(0, 36), "FAIL  broadcast: no printer answered");
    EXPECT_EQ(LineWith(r, "answers by unicast"),
              std::string("FAIL  tamrik:socket://") + kAddress +
                  " answers by unicast but not the broadcast: a firewall drops the broadcast's "
                  "answers; allow them, e.g. sudo nft add rule inet filter input ip saddr "
                  "10.77.31.0/24 udp sport 161 accept");
    EXPECT_EQ(LineWith(r, "scan port"), std::string("ok    tamrik:socket://") + kAddress +
                                            " (Tamrik TM-4010f, device line): answers SNMP, "
                                            "scan port 53010 open");
}

} // namespace
