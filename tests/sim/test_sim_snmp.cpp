/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The simulator's SNMP agent: what it answers to the discovery request, in
// its own terms and as the backend's codec reads it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/snmp_lite.h"
#include "sim/sim_bytes.h"
#include "tools/sim/snmp_responder.h"

namespace
{

// The discovery request for the four objects, request id 0, community given.
Bytes discovery_request(const std::string &community)
{
    // The order matters: name, object identifier, device id, serial. An error index in the answer
    // counts along this list from 1, so the serial is number 4.
    const Bytes oids[] = {
        hex("2B 06 01 02 01 01 05 00"),
        hex("2B 06 01 02 01 01 02 00"),
        hex("2B 06 01 04 01 95 0B 01 02 01 02 01 01 03 01"),
        hex("2B 06 01 02 01 2B 05 01 01 11 01"),
    };
    // The message is built from the inside out, because a length byte can be written only once its
    // content is complete. Each length is a single byte, which in BER reaches no further than 127.
    Bytes list;
    for (const Bytes &o : oids) {
        // A binding pairs the object identifier (tag 06) with a NULL value (05 00), as a request
        // carries no values. An identifier of 8 bytes gives 2 + 8 + 2 = 12 bytes of content.
        Bytes vb = concat({Bytes{0x06, static_cast<uint8_t>(o.size())}, o, hex("05 00")});
        list = concat({list, Bytes{0x30, static_cast<uint8_t>(vb.size())}, vb});
    }
    Bytes pdu = concat(
        {hex("02 01 00 02 01 00 02 01 00"), Bytes{0x30, static_cast<uint8_t>(list.size())}, list});
    Bytes msg = concat({hex("02 01 00"), Bytes{0x04, static_cast<uint8_t>(community.size())},
                        Bytes(community.begin(), community.end()),
                        Bytes{0xA0, static_cast<uint8_t>(pdu.size())}, pdu});
    return concat({Bytes{0x30, static_cast<uint8_t>(msg.size())}, msg});
}

// Sends one datagram to 127.0.0.1:port and waits for the answer.
Bytes ask(int port, const Bytes &request, int wait_ms = 1000)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    Bytes answer;
    pollfd p{fd, POLLIN, 0};
    // A timeout leaves the answer empty, and so does a failed receive. Callers that expect silence
    // therefore wait out the whole of wait_ms.
    if (poll(&p, 1, wait_ms) == 1) {
        uint8_t buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            answer.assign(buf, buf + n);
    }
    close(fd);
    return answer;
}

bool contains(const Bytes &hay, const Bytes &needle)
{
    // The match may start at any byte, so callers include tags and lengths in the needle to pin
    // down which field they mean.
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

Bytes octets(const std::string &s)
{
    // Tag 04 and a one-byte length, so the string must stay below 128 bytes.
    return concat({Bytes{0x04, static_cast<uint8_t>(s.size())}, Bytes(s.begin(), s.end())});
}

TEST(SnmpAgent, AnswersTheDiscoveryRequest)
{
    tamrik_sim::SnmpIdentity id;
    tamrik_sim::SnmpResponder agent(id);
    std::string error;
    // Port 0 lets the system pick a free port, which agent.port() then reports.
    ASSERT_TRUE(agent.start("127.0.0.1", 0, &error)) << error;

    const Bytes request = discovery_request("rdcomm");
    // The four bindings take 14 + 14 + 21 + 17 = 66 bytes, the PDU content 9 + 2 + 66 = 77, and
    // the message 3 + 8 + 2 + 77 = 90, plus 2 for the outer header.
    ASSERT_EQ(request.size(), 92u);
    const Bytes answer = ask(agent.port(), request);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], 0x30);
    // version 0, the community, a GetResponse with request id 0 and no error
    EXPECT_TRUE(contains(answer, concat({hex("02 01 00"), octets("rdcomm"), hex("A2")})));
    EXPECT_TRUE(contains(answer, hex("02 01 00 02 01 00 02 01 00 30")));
    EXPECT_TRUE(
        contains(answer, concat({hex("06 08 2B 06 01 02 01 01 05 00"), octets(id.sys_name)})));
    // The value of this object is itself an object identifier, hence tag 06 and not the 04 of a
    // string.
    EXPECT_TRUE(contains(answer, concat({hex("06 08 2B 06 01 02 01 01 02 00"),
                                         hex("06 0A 2B 06 01 04 01 85 C3 25 07 01")})));
    EXPECT_TRUE(contains(answer, octets(id.device_id)));
    EXPECT_TRUE(contains(answer, octets(id.serial)));
    EXPECT_EQ(agent.requests(), 1);
    EXPECT_EQ(agent.last_request(), request);

    // A wrong community gets no answer at all.
    EXPECT_TRUE(ask(agent.port(), discovery_request("public"), 300).empty());
    // The count covers requests received, including the one left unanswered.
    EXPECT_EQ(agent.requests(), 2);
}

// The backend's own codec and the agent understand each other: the request
// it builds for discovery is answered, and the answer reads back.
TEST(SnmpAgent, UnderstandsTheBackendsCodec)
{
    tamrik_sim::SnmpIdentity id;
    // The backend puts its own community into the request it builds. The agent has to expect the
    // same one, or it would stay silent.
    id.community = SNMPCommunity();
    tamrik_sim::SnmpResponder agent(id);
    ASSERT_TRUE(agent.start("127.0.0.1", 0, nullptr));
    char oid0[] = "1.3.6.1.2.1.1.5.0", oid1[] = "1.3.6.1.2.1.1.2.0",
         oid2[] = "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1", oid3[] = "1.3.6.1.2.1.43.5.1.1.17.1";
    // The null pointer ends the list. The order is that of expected[] below, since values are read
    // back by their position in the answer.
    char *oids[] = {oid0, oid1, oid2, oid3, nullptr};
    UINT8 request[512];
    const INT32 len = SNMPBuildGetRequestMulti(request, oids, 0);
    ASSERT_GT(len, 0);
    Bytes answer = ask(agent.port(), Bytes(request, request + len));
    ASSERT_FALSE(answer.empty());
    const std::string expected[] = {id.sys_name, id.sys_object_id, id.device_id, id.serial};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        char value[256] = {0};
        ASSERT_GT(SNMPResponseData(answer.data(), static_cast<INT32>(answer.size()), i, value,
                                   sizeof value),
                  0);
        EXPECT_EQ(std::string(value), expected[i]);
    }
}

// Every datagram that comes to a socket within ms, in order.
std::vector<Bytes> receive_for(int fd, int ms)
{
    std::vector<Bytes> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            return got;
        uint8_t buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            got.emplace_back(buf, buf + n);
    }
}

// The agent's misbehaviours for the listing's tests: answers that leave
// late (while it goes on taking requests), a flood of junk before each
// answer, and an object id sent as text.
TEST(SnmpAgent, LateAnswersJunkAndAnObjectIdAsText)
{
    tamrik_sim::SnmpIdentity id;
    id.sys_object_id_as_text = true;
    tamrik_sim::SnmpBehaviour late_and_flooding;
    late_and_flooding.delay_ms = 500;
    late_and_flooding.junk_per_request = 4;
    tamrik_sim::SnmpResponder agent(id, late_and_flooding);
    ASSERT_TRUE(agent.start("127.0.0.1", 0, nullptr));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(agent.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Bytes request = discovery_request("rdcomm");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<Bytes> got = receive_for(fd, 250);
    const double early =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(got.size(), 8u) << "the junk of both requests, at once; no answer yet (" << early
                              << " s)";
    EXPECT_EQ(got[0], Bytes({'j', 'u', 'n', 'k', ' ', '0'}));
    const Bytes answers_to_another[] = {got[1], got[3]};
    for (const Bytes &junk : answers_to_another) {
        INT32 request_id = 0;
        Bytes copy = junk;
        EXPECT_NE(
            SNMPResponseType(copy.data(), static_cast<INT32>(copy.size()), 0, &request_id, nullptr),
            SNMPTypeError);
        EXPECT_NE(request_id, 0) << "an answer, but to another request";
    }
    got = receive_for(fd, 750);
    ASSERT_EQ(got.size(), 2u) << "both answers, late";
    close(fd);
    EXPECT_TRUE(
        contains(got[0], concat({hex("06 08 2B 06 01 02 01 01 02 00"), octets(id.sys_object_id)})));
    EXPECT_TRUE(contains(got[0], hex("A2")));
    EXPECT_TRUE(contains(got[0], hex("02 01 00 02 01 00 02 01 00 30"))) << "request id 0, no error";
}

TEST(SnmpAgent, MissingSerialIsNoSuchName)
{
    tamrik_sim::SnmpIdentity id;
    id.serial = "";
    tamrik_sim::SnmpResponder agent(id);
    ASSERT_TRUE(agent.start("127.0.0.1", 0, nullptr));
    const Bytes answer = ask(agent.port(), discovery_request("rdcomm"));
    ASSERT_FALSE(answer.empty());
    // error status 2 (noSuchName) at index 4, the bindings echoed with NULL
    EXPECT_TRUE(contains(answer, hex("02 01 00 02 01 02 02 01 04 30")));
    // An error applies to the whole request, so the values the agent does have are not sent
    // either.
    EXPECT_FALSE(contains(answer, octets(id.sys_name)));
}

TEST(SnmpAgent, ObjectIdentifiers)
{
    // The first two numbers share one byte, 1 * 40 + 3 = 0x2B. Larger ones are split into groups
    // of 7 bits with the top bit set on all but the last: 90533 = 5 * 16384 + 67 * 128 + 37
    // becomes 85 C3 25. The last row is the largest 32-bit number, which takes five bytes.
    const struct {
        const char *text;
        const char *ber;
    } cases[] = {
        {"1.3.6.1.2.1.1.5.0", "2B 06 01 02 01 01 05 00"},
        {"1.3.6.1.4.1.90533.7.1", "2B 06 01 04 01 85 C3 25 07 01"},
        {"1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1", "2B 06 01 04 01 95 0B 01 02 01 02 01 01 03 01"},
        {"2.5.4294967295", "55 8F FF FF FF 7F"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes ber = hex(c.ber);
        EXPECT_EQ(dump(tamrik_sim::ber::EncodeOid(c.text)), dump(ber));
        EXPECT_EQ(tamrik_sim::ber::DecodeOid(ber.data(), ber.size()), c.text);
    }
    // A single number cannot be encoded, because the first byte needs two.
    EXPECT_TRUE(tamrik_sim::ber::EncodeOid("1").empty());
    EXPECT_TRUE(tamrik_sim::ber::EncodeOid("1.3.x").empty());
    // The top bit of 86 promises another byte that never comes.
    const Bytes open = hex("2B 86");
    EXPECT_TRUE(tamrik_sim::ber::DecodeOid(open.data(), open.size()).empty());
    // Truncated or malformed requests are ignored, not answered.
    const Bytes request = discovery_request("rdcomm");
    // Each prefix is shorter than the 92 bytes its outer header announces; the last one lacks a
    // single byte.
    for (size_t cut : {size_t{1}, size_t{10}, size_t{50}, request.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(tamrik_sim::ber::Answer(request.data(), cut, "rdcomm", {}).has_value());
    }
}

} // namespace
