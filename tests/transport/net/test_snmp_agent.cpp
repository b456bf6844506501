/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The codec and the device-ID query against a real net-snmp agent and the
// net-snmp client, each test in a network namespace of its own (loopback).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "transport/net_channels.h"
#include "transport/net_query.h"
#include "capture.h"
#include "common/debugtool.h"
#include "common/snmp_lite.h"
#include "driver/registry.h"
#include "tests/transport/net/ber.h"
#include "tests/transport/net/loopback.h"
#include "tests/transport/net/netns.h"

namespace
{

// The tests compare answers with these literals, and the first test repeats them in its table of
// expected values, so a change here needs the same change there. Each call returns a fresh copy,
// which lets a test clear the serial or set a community without touching the others.
netns::Printer velkor_printer()
{
    netns::Printer p;
    p.sysName = "VK-M1020";
    p.sysObjectID = "1.3.6.1.4.1.90417.1.101";
    p.deviceId = "MFG:Velkor;MDL:VK-M1020 MFP;CMD:PCL,PDF,PWG;";
    p.serial = "VK1020-SN-0001";
    return p;
}

// Writable arrays rather than string constants, because the request builder is given an array of
// plain char pointers. They have no leading dot: the decoded names are compared with this same
// spelling, and the snmpget command line adds the dot itself.
char kSysName[] = "1.3.6.1.2.1.1.5.0";
char kSysObjectId[] = "1.3.6.1.2.1.1.2.0";
char kDeviceId[] = "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1";
char kSerial[] = "1.3.6.1.2.1.43.5.1.1.17.1";

class SnmpAgent : public ::testing::Test
{
  protected:
    // A skip here returns at once and the test body does not run, but TearDown still does. The
    // private namespace is what lets each test bind fixed ports such as 161 and 16161 without
    // meeting a real agent or another test.
    void SetUp() override
    {
        if (!netns::have_tools())
            GTEST_SKIP() << "snmpd or ip missing";
        if (!netns::enter_private_namespace())
            GTEST_SKIP() << "cannot make a network namespace (needs root)";
        unsetenv("SANE_CONFIG_DIR");
        SNMPSetCommunity(SNMP_DEFAULT_COMMUNITY);
    }
    // The environment, the community and the configured devices belong to the process, not to the
    // fixture object. One test changes them through Drv_init, so they are put back here even when
    // that test stops at a failed assertion.
    void TearDown() override
    {
        unsetenv("SANE_CONFIG_DIR");
        SNMPSetCommunity(SNMP_DEFAULT_COMMUNITY);
        tamrik::SetConfiguredDevices({});
        UDP_Close();
    }

    // Sends one request to the agent on 127.0.0.1:port and returns the answer.
    Bytes ask(int port, const UINT8 *request, INT32 size)
    {
        // EXPECT and not ASSERT, since the fatal form returns without a value and does not compile
        // in a function returning Bytes. When nothing is read the result is empty, which the
        // callers check before parsing.
        EXPECT_TRUE(UDP_Setup("127.0.0.1", port));
        EXPECT_EQ(UDP_Write(request, static_cast<size_t>(size), 2), static_cast<size_t>(size));
        UINT8 answer[2048];
        size_t n = UDP_Read(answer, sizeof answer, 2);
        UDP_Close();
        return Bytes(answer, answer + n);
    }
};

// Values come out of the agent's answer one by one.
TEST_F(SnmpAgent, AnswersOfARealAgentParseValueByValue)
{
    netns::Agent agent;
    ASSERT_TRUE(agent.start(velkor_printer(), "udp:127.0.0.1:16161"));
    // The null pointer ends the list; there is no separate count. The order here fixes the index
    // of each value in the answer, from 0 for the name to 3 for the serial.
    char *oids[] = {kSysName, kSysObjectId, kDeviceId, kSerial, nullptr};
    UINT8 request[1024];
    INT32 size = SNMPBuildGetRequestMulti(request, oids, 4242);
    Bytes answer = ask(16161, request, size);
    ASSERT_FALSE(answer.empty()) << agent.log();

    INT32 id = 0;
    char name[4 * 2048 + 1];
    EXPECT_EQ(SNMPResponseType(answer.data(), static_cast<INT32>(answer.size()), 0, &id, name),
              SNMPTypeString);
    EXPECT_EQ(id, 4242);
    EXPECT_STREQ(name, kSysName);
    const struct {
        INT32 index;
        INT32 type;
        const char *name;
        const char *value;
    } expected[] = {
        {0, SNMPTypeString, kSysName, "VK-M1020"},
        {1, SNMPTypeObjectID, kSysObjectId, "1.3.6.1.4.1.90417.1.101"},
        {2, SNMPTypeString, kDeviceId, "MFG:Velkor;MDL:VK-M1020 MFP;CMD:PCL,PDF,PWG;"},
        {3, SNMPTypeString, kSerial, "VK1020-SN-0001"},
    };
    // For text the decoder returns the length without the terminating zero and still terminates
    // the buffer: "VK-M1020" gives 8. An object ID comes back as dotted text, so the second row
    // gives 23. The request id pointer may be null, as it is here.
    for (const auto &e : expected) {
        EXPECT_EQ(SNMPResponseType(answer.data(), static_cast<INT32>(answer.size()), e.index,
                                   nullptr, name),
                  e.type);
        EXPECT_STREQ(name, e.name);
        char value[1024];
        EXPECT_EQ(SNMPResponseData(answer.data(), static_cast<INT32>(answer.size()), e.index, value,
                                   sizeof value),
                  static_cast<INT32>(strlen(e.value)));
        EXPECT_STREQ(value, e.value);
    }
    // Four objects were asked for, so index 4 is the first one past the end. It must report an
    // error instead of reading beyond the last item.
    EXPECT_EQ(
        SNMPResponseType(answer.data(), static_cast<INT32>(answer.size()), 4, nullptr, nullptr),
        SNMPTypeError);

    // Numbers: sysUpTime is TimeTicks, ifNumber an INTEGER.
    char upTime[] = "1.3.6.1.2.1.1.3.0";
    char ifNumber[] = "1.3.6.1.2.1.2.1.0";
    char *numbers[] = {upTime, ifNumber, nullptr};
    size = SNMPBuildGetRequestMulti(request, numbers, 1);
    answer = ask(16161, request, size);
    // The up time differs from run to run, so its type is checked and its result need only be
    // non-negative. The interface count can be pinned to 1 because a new namespace holds just the
    // loopback device.
    INT32 v = -5;
    EXPECT_EQ(
        SNMPResponseType(answer.data(), static_cast<INT32>(answer.size()), 0, nullptr, nullptr),
        SNMPTypeTimeTicks);
    EXPECT_GE(SNMPResponseData(answer.data(), static_cast<INT32>(answer.size()), 0, &v, 4), 0);
    EXPECT_EQ(SNMPResponseData(answer.data(), static_cast<INT32>(answer.size()), 1, &v, 4), 1)
        << "loopback is the one interface";
    EXPECT_EQ(v, 1);
}

TEST_F(SnmpAgent, AnAgentLackingOneObjectAnswersWithAnError)
{
    netns::Printer p = velkor_printer();
    p.serial.clear();
    netns::Agent agent;
    ASSERT_TRUE(agent.start(p, "udp:127.0.0.1:16161"));
    char *oids[] = {kSysName, kSysObjectId, kDeviceId, kSerial, nullptr};
    UINT8 request[1024];
    // The request is encoded while the arguments are evaluated, so the buffer is filled before
    // ask() starts to send it.
    Bytes answer = ask(16161, request, SNMPBuildGetRequestMulti(request, oids, 0));
    ASSERT_FALSE(answer.empty());
    char value[256];
    // In SNMP version 1 one unknown object fails the whole request. The three objects that the
    // agent does have must therefore read as -1 too, not just the missing serial.
    for (INT32 i = 0; i < 4; i++) {
        EXPECT_EQ(
            SNMPResponseType(answer.data(), static_cast<INT32>(answer.size()), i, nullptr, nullptr),
            -1);
        EXPECT_EQ(SNMPResponseData(answer.data(), static_cast<INT32>(answer.size()), i, value,
                                   sizeof value),
                  -1);
    }
}

// snmpget sends the same bytes as the encoder, request id apart.
TEST_F(SnmpAgent, EncoderMatchesTheNetSnmpClient)
{
    if (!netns::run("command -v snmpget"))
        GTEST_SKIP() << "snmpget missing";
    // Bound before snmpget starts, so its datagram waits in the socket's queue even if it arrives
    // before recv is called. Nothing ever replies; snmpget gives up by itself after one try.
    Fd listener = bound_loopback(SOCK_DGRAM);
    const int port = local_port(listener.get());
    netns::TempDir dir;
    // The empty directory keeps the machine's own net-snmp settings out of the request. The
    // community must equal the codec's default for the bytes to match. The trailing & makes the
    // shell return at once, so a zero status says nothing about snmpget itself.
    const std::string command =
        "SNMP_PERSISTENT_DIR=" + dir.path() + " SNMPCONFPATH=" + dir.path() +
        " snmpget -v1 -c rdcomm -r 0 -t 1 -m '' 127.0.0.1:" + std::to_string(port) + " ." +
        kSysName + " ." + kSysObjectId + " ." + kDeviceId + " ." + kSerial + " &";
    ASSERT_EQ(system(command.c_str()), 0);
    // Without this limit recv would block forever if snmpget never sent anything. On a timeout
    // recv returns -1, and the check on n stops the test before the bytes at 15 to 17 are used.
    timeval tv{3, 0};
    setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    UINT8 got[2048];
    ssize_t n = recv(listener.get(), got, sizeof got, 0);
    ASSERT_GT(n, 17);

    // 30 5A 02 01 00 04 06 rdcomm A0 4D 02 <len> <id> ...
    ASSERT_EQ(got[15], 0x02);
    const size_t idLen = got[16];
    ASSERT_LE(idLen, 4u);
    // BER integers are signed and as short as possible, so the top bit of the first byte decides
    // the starting value. The single byte 80 gives -1 shifted to FFFFFF00, then FFFFFF80, which is
    // -128; the bytes 01 02 give 258. The shift is done unsigned because the value may be
    // negative.
    INT32 id = (got[17] & 0x80) ? -1 : 0;
    for (size_t i = 0; i < idLen; i++)
        id = static_cast<INT32>((static_cast<UINT32>(id) << 8) | got[17 + i]);

    char *oids[] = {kSysName, kSysObjectId, kDeviceId, kSerial, nullptr};
    UINT8 ours[1024];
    INT32 size = SNMPBuildGetRequestMulti(ours, oids, id);
    EXPECT_EQ(Bytes(got, got + n), Bytes(ours, ours + size));
}

// The query asks 127.0.0.1:161 with the community of the configuration
// file, which the driver hands to the codec when it starts.
TEST_F(SnmpAgent, DeviceIdQueryUsesTheConfiguredCommunityAndCutsTheAnswer)
{
    netns::Printer p = velkor_printer();
    p.community = "s3cret-comm";
    netns::Agent agent;
    ASSERT_TRUE(agent.start(p, "udp:127.0.0.1:161"));
    netns::TempDir cfg;
    {
        // The inner block closes the stream, so the file is complete on disk before Drv_init reads
        // it. The comment, the blank line and the extra spaces check that the parser passes over
        // them and trims the value.
        std::ofstream conf(cfg.path() + "/tamrik.conf");
        conf << "# test settings\n\n  community   s3cret-comm  \n";
    }
    // The first directory does not exist, so the search has to go on to the second. This must come
    // before Drv_init, which reads the configuration.
    setenv("SANE_CONFIG_DIR", ("/nonexistent:" + cfg.path()).c_str(), 1);
    ASSERT_EQ(Drv_init(nullptr), SCAN_STATUS_GOOD);
    ASSERT_EQ(SNMPCommunity(), "s3cret-comm");

    FILE *log = tmpfile();
    px_dbg_start(nullptr, nullptr, log);
    char id[256] = {};
    EXPECT_TRUE(getSNMP1284DeviceId("127.0.0.1", id, sizeof id));
    EXPECT_STREQ(id, p.deviceId.c_str());
    // The query is told 10 bytes of the 11, so it may write nine characters and the zero:
    // "MFG:Velko". The last byte is a guard that must keep its 'x'. A shortened answer still
    // counts as success.
    char shortId[11];
    memset(shortId, 'x', sizeof shortId);
    EXPECT_TRUE(getSNMP1284DeviceId("127.0.0.1", shortId, 10));
    EXPECT_STREQ(shortId, "MFG:Velko");
    EXPECT_EQ(shortId[10], 'x');
    const std::string text = stream_text(log);
    // Cleared before the file is closed, so that later logging does not write to a closed stream.
    g_info_file = nullptr;
    fclose(log);
    EXPECT_NE(text.find("run into getSNMP1284DeviceId \n"), std::string::npos);
    EXPECT_NE(text.find("remote address: 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(text.find("Response from 127.0.0.1:\n"), std::string::npos);
    EXPECT_NE(text.find("1284 Device ID = " + p.deviceId + "\n"), std::string::npos);
}

// A GetResponse for the device-ID object with this value item, to the
// request with this request id.
Bytes device_id_answer_item(const Bytes &value, const Bytes &requestId)
{
    // The encoded form of kDeviceId. The first byte joins the first two numbers, 1 * 40 + 3 = 43 =
    // 2B. 2699 needs two bytes of seven bits: 21 * 128 + 11, written as 95 (21 with the
    // continuation bit) and 0B.
    Bytes oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x95, 0x0B, 0x01,
                 0x02, 0x01, 0x02, 0x01, 0x01, 0x03, 0x01};
    return get_response({{oid, value}}, 0, 0, requestId);
}

// The same with this text.
Bytes device_id_answer(const std::string &id, const Bytes &requestId)
{
    return device_id_answer_item(ber(0x04, text(id)), requestId);
}

// Takes the two datagrams of a device-ID query (the two zero bytes, then
// the request); the request's id, and the client's address in *client.
Bytes take_device_id_query(int fd, sockaddr_in *client, socklen_t *len)
{
    UINT8 b[2048];
    Bytes id;
    // The id is overwritten by each datagram, so after the loop it is that of the second, the real
    // request. The length is set again each time because recvfrom replaces it with the size of the
    // address it stored.
    for (int i = 0; i < 2; i++) {
        *len = sizeof *client;
        const ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr *>(client), len);
        if (n > 0)
            id = request_id_of(b, static_cast<size_t>(n));
    }
    return id;
}

// An answer from another port or address, or to another request, does not
// count as the agent's.
TEST_F(SnmpAgent, DeviceIdQueryTakesOnlyTheAskedAgentsAnswer)
{
    ASSERT_TRUE(netns::run("ip addr add 127.0.0.2/8 dev lo"));
    Fd agent(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in at = loopback_address(161);
    ASSERT_EQ(bind(agent.get(), reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    // This socket differs from the agent in its port, and otherHost, also on 161, in its address
    // alone. Each check on the sender is thus tested by itself.
    Fd otherPort = bound_loopback(SOCK_DGRAM);
    Fd otherHost(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in second = loopback_address(161);
    second.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(bind(otherHost.get(), reinterpret_cast<sockaddr *>(&second), sizeof second), 0);

    // Two made-up answers before the agent's own: the query examines three.
    const struct {
        int firstFd, secondFd;
        bool secondOfAnotherRequest;
    } rounds[] = {
        {otherPort.get(), otherHost.get(), false},
        {otherHost.get(), agent.get(), true},
    };
    for (const auto &r : rounds) {
        // The query blocks until it has an answer, so the agent's side needs its own thread. The
        // agent socket is already bound, so an early query waits in its queue. The thread borrows
        // the loop's variables by reference and must be joined before the round ends.
        std::thread fake([&] {
            sockaddr_in client{};
            socklen_t len = sizeof client;
            const Bytes request = take_device_id_query(agent.get(), &client, &len);
            auto answer = [&](int fd, const std::string &id, const Bytes &requestId) {
                Bytes m = device_id_answer(id, requestId);
                sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&client), len);
            };
            answer(r.firstFd, "MFG:Spoof;", request);
            // The second round sends from the agent's own socket, so the request id is the one
            // thing wrong with it. This relies on the query not using the id 0.
            answer(r.secondFd, "MFG:Spoof;", r.secondOfAnotherRequest ? Bytes{0x00} : request);
            answer(agent.get(), "MFG:Velkor;MDL:Real;", request);
        });
        char id[256] = {};
        EXPECT_TRUE(getSNMP1284DeviceId("127.0.0.1", id, sizeof id));
        fake.join();
        EXPECT_STREQ(id, "MFG:Velkor;MDL:Real;");
    }
}

// The device ID is text: an answer with a value of another type uses up one
// of the three answers examined and leaves the caller's buffer alone.
TEST_F(SnmpAgent, DeviceIdQueryTakesOnlyATextValue)
{
    // The four bytes are the letters AAAA, so a number wrongly copied as text would show up in the
    // caller's buffer.
    const Bytes number = ber(0x02, {0x41, 0x41, 0x41, 0x41});
    const Bytes emptyOid = ber(0x06, {});
    const Bytes counter = ber(0x41, {0x01});
    const struct {
        const char *what;
        std::vector<Bytes> values; // sent in this order
        bool found;
        const char *id; // null: untouched
    } cases[] = {
        {"a number, then the text", {number, ber(0x04, text("MFG:Velkor;"))}, true, "MFG:Velkor;"},
        {"three values that are no text", {number, emptyOid, counter}, false, nullptr},
    };
    Fd agent(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in at = loopback_address(161);
    ASSERT_EQ(bind(agent.get(), reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    for (const auto &c : cases) {
        std::thread fake([&] {
            sockaddr_in client{};
            socklen_t len = sizeof client;
            const Bytes request = take_device_id_query(agent.get(), &client, &len);
            for (const Bytes &v : c.values) {
                Bytes m = device_id_answer_item(v, request);
                sendto(agent.get(), m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&client),
                       len);
            }
        });
        // Filled with 'x' so that any write shows. The untouched case compares all 16 bytes by
        // length, since the buffer then has no terminating zero.
        char id[16];
        memset(id, 'x', sizeof id);
        EXPECT_EQ(getSNMP1284DeviceId("127.0.0.1", id, sizeof id), c.found) << c.what;
        fake.join();
        if (c.id != nullptr)
            EXPECT_STREQ(id, c.id) << c.what;
        else
            EXPECT_EQ(std::string(id, sizeof id), std::string(sizeof id, 'x')) << c.what;
    }
}

TEST_F(SnmpAgent, DeviceIdQueryWithoutAnswerFailsAfterTheTimeout)
{
    FILE *log = tmpfile();
    px_dbg_start(nullptr, nullptr, log);
    char id[64] = "untouched";
    // Nothing listens on port 161 in this namespace, yet the query has to keep waiting instead of
    // failing at once, hence the lower bound. The steady clock is immune to changes of the system
    // time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(getSNMP1284DeviceId("127.0.0.1", id, sizeof id));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(took, 8.5);
    EXPECT_LT(took, 11.0);
    // A null host is refused as well. It comes after the time is taken, and the buffer check that
    // follows covers both failed calls.
    EXPECT_FALSE(getSNMP1284DeviceId(nullptr, id, sizeof id));
    EXPECT_STREQ(id, "untouched");
    const std::string text = stream_text(log);
    g_info_file = nullptr;
    fclose(log);
    // UDP sends succeed without a listener, so the log must show a successful send followed by a
    // failed receive.
    EXPECT_NE(text.find("IPv4 sendto success!\n"), std::string::npos);
    EXPECT_NE(text.find("recv failed!!!,error=="), std::string::npos);
}

} // namespace
