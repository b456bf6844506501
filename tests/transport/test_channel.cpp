/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The device-channel dispatch: which transport a call reaches, and what the
// module keeps between calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "transport/channel.h"
#include "capture.h"
#include "common/debugtool.h"
#include "tests/transport/net/netns.h"
#include "sim/sim_fixture.h"

namespace
{

VELKOR_Device record_of_kind(int kind)
{
    VELKOR_Device d;
    memset(&d, 0, sizeof d);
    d.type_io = static_cast<IOTYPE>(kind);
    strcpy(d.ipaddress, "127.0.0.1");
    d.port = 1; // nothing listens there
    return d;
}

// Nothing reaches a transport before any open: the exit code of a check
// of the module as the process started, with the complaint on stderr.
int state_before_any_open()
{
    if (CurrentDeviceType() != 0) {
        fprintf(stderr, "kind %d before any open\n", CurrentDeviceType());
        return 1;
    }
    unsigned char buf[4] = {9, 9, 9, 9};
    if (Device_Read(buf, sizeof buf, 1) != 0 || Device_Write(buf, sizeof buf, 1) != 0 ||
        Device_ControlRead(buf, sizeof buf, 1) != 0 ||
        Device_ControlWrite(buf, sizeof buf, 1) != 0) {
        fputs("a transfer before any open gave bytes\n", stderr);
        return 1;
    }
    Device_Close();
    Device_ControlClose();
    for (unsigned char b : buf) {
        if (b != 9) {
            fputs("the buffer changed\n", stderr);
            return 1;
        }
    }
    return CurrentDeviceType() == 0 ? 0 : 1;
}

// The module keeps the record of the last open for the life of the process,
// so the state before any open is looked at in a fresh run of this program,
// whatever cases ran here before.
TEST(DeviceChannels, NothingHappensBeforeAnyOpen)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(state_before_any_open()), ::testing::ExitedWithCode(0), "");
}

TEST(DeviceChannels, UnknownKindsOpenNothingButAreKept)
{
    // Records from outside programs may carry any number as their kind.
    for (int kind : {0, 3, 7, -1}) {
        SCOPED_TRACE(kind);
        EXPECT_FALSE(Device_Open(record_of_kind(kind)));
        EXPECT_EQ(CurrentDeviceType(), kind);
        EXPECT_FALSE(Device_ControlOpen(record_of_kind(kind)));
        EXPECT_EQ(CurrentDeviceType(), kind);
        unsigned char buf[1] = {0};
        EXPECT_EQ(Device_Read(buf, 1, 1), 0u);
    }
}

TEST(DeviceChannels, NetworkDataChannelReachesTheRecordsPort)
{
    SimulatedScanner sim;
    FILE *log = tmpfile();
    FILE *saved = g_info_file;
    g_info_file = log;

    ASSERT_TRUE(Device_Open(sim.record));
    EXPECT_EQ(CurrentDeviceType(), IOTYPE_NET);
    const Bytes lock = hex("53 6C 00 00 00 00 00 00");
    EXPECT_EQ(Device_Write(lock.data(), lock.size(), 2), 8u);
    unsigned char answer[8];
    EXPECT_EQ(Device_Read(answer, sizeof answer, 2), 8u);
    EXPECT_EQ(answer[0], 0x73);
    Device_Close();
    // Closed, but the kind stays; the closed transport answers nothing.
    EXPECT_EQ(CurrentDeviceType(), IOTYPE_NET);
    EXPECT_EQ(Device_Read(answer, sizeof answer, 1), 0u);

    // A failed open still replaces the record.
    VELKOR_Device gone = sim.record;
    gone.port = 1;
    EXPECT_FALSE(Device_Open(gone));
    EXPECT_EQ(CurrentDeviceType(), IOTYPE_NET);
    Device_Close();

    g_info_file = saved;
    const std::string text = stream_text(log);
    fclose(log);
    EXPECT_NE(text.find("transport/channel.cpp"), std::string::npos);
    EXPECT_NE(text.find("Run into Device_Open\n"), std::string::npos);
    EXPECT_NE(text.find("Run into Device_Close\n"), std::string::npos);
    EXPECT_EQ(sim.model.received(), lock);
}

// The control channel of a network device is TCP port 9100 of its address,
// whatever port the record names.
TEST(DeviceChannels, NetworkControlChannelUsesPort9100)
{
    // Port 9100 is fixed: where possible the test takes a loopback of its own.
    if (geteuid() == 0) {
        ASSERT_TRUE(netns::enter_private_namespace());
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9100);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0) {
        close(listener);
        GTEST_SKIP() << "127.0.0.1:9100 is taken";
    }

    FILE *log = tmpfile();
    FILE *saved = g_info_file;
    g_info_file = log;
    VELKOR_Device d = record_of_kind(IOTYPE_NET);
    d.port = 53010;
    ASSERT_TRUE(Device_ControlOpen(d));
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    const unsigned char ping[3] = {1, 2, 3};
    EXPECT_EQ(Device_ControlWrite(ping, sizeof ping, 2), 3u);
    unsigned char got[3] = {0, 0, 0};
    ASSERT_EQ(recv(peer, got, sizeof got, MSG_WAITALL), 3);
    EXPECT_EQ(memcmp(got, ping, 3), 0);
    ASSERT_EQ(send(peer, "xy", 2, 0), 2);
    unsigned char back[2] = {0, 0};
    EXPECT_EQ(Device_ControlRead(back, sizeof back, 2), 2u);
    EXPECT_EQ(back[0], 'x');
    // Both channel sets share the one record and the one socket slot.
    EXPECT_EQ(Device_Write(ping, 1, 2), 1u);
    Device_ControlClose();
    EXPECT_EQ(CurrentDeviceType(), IOTYPE_NET);
    close(peer);
    close(listener);

    g_info_file = saved;
    const std::string text = stream_text(log);
    fclose(log);
    EXPECT_NE(text.find("Run into Device_ControlOpen\n"), std::string::npos);
    EXPECT_NE(text.find("Run into Device_ControlClose\n"), std::string::npos);
}

} // namespace
