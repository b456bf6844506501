/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The simulator as the demo uses it: network discovery finds it through its
// SNMP agent, and the record found leads to its scan channel. Runs in a
// network namespace of this process's own making and nowhere else.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "transport/net_broadcast.h"
#include "capture.h"
#include "common/debugtool.h"
#include "tests/transport/net/netns.h"
#include "protocol/scanner.h"
#include "tools/sim/device_model.h"
#include "tools/sim/snmp_responder.h"
#include "tools/sim/tcp_server.h"

namespace
{

TEST(SimulatorDiscovery, FoundByBroadcastAndScannedOverItsRecord)
{
    if (geteuid() != 0 || !netns::run("command -v ip"))
        GTEST_SKIP() << "network namespaces need root and ip";
    ASSERT_TRUE(netns::enter_private_namespace());
    ASSERT_TRUE(netns::in_own_namespace());
    ASSERT_TRUE(netns::run("ip link add s0 type veth peer name s0p"));
    ASSERT_TRUE(netns::run("ip addr add 10.77.9.1/24 brd 10.77.9.255 dev s0"));
    ASSERT_TRUE(netns::run("ip link set s0 up") && netns::run("ip link set s0p up"));

    // The simulator as tamrik-sim starts it by default: every address, the
    // standard ports.
    tamrik_sim::SnmpIdentity id;
    tamrik_sim::SnmpResponder agent(id);
    std::string error;
    ASSERT_TRUE(agent.start("0.0.0.0", 161, &error)) << error;
    tamrik_sim::DeviceModel model;
    tamrik_sim::TcpServer server(model);
    ASSERT_TRUE(server.start("0.0.0.0", 53010, &error)) << error;

    FILE *log = tmpfile();
    px_dbg_start(nullptr, nullptr, log);
    ASSERT_TRUE(netns::in_own_namespace()) << "refusing to discover outside the test's namespace";
    VELKOR_Scanner *list = nullptr;
    const int found = Net_FindScanner(&list);
    g_info_file = nullptr;
    const std::string text = stream_text(log);
    fclose(log);
    ASSERT_EQ(found, 1) << text;
    const VELKOR_Scanner r = list[0];
    free(list);
    EXPECT_STREQ(r.modelName, "TM-4010f");
    EXPECT_STREQ(r.serial, id.serial.c_str());
    EXPECT_STREQ(r.ipaddress, "10.77.9.1");
    EXPECT_EQ(r.port, 53010);
    EXPECT_GE(agent.requests(), 1);

    ASSERT_TRUE(scanner_open(r));
    EXPECT_EQ(scanner_lock(), STATUS_OK);
    EXPECT_EQ(scanner_unlock(), STATUS_OK);
    scanner_close();
    EXPECT_EQ(model.commands().size(), 2u);
}

} // namespace
