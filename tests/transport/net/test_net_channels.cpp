/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The TCP and UDP channels against loopback peers made by the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "transport/net_channels.h"
#include "capture.h"
#include "common/debugtool.h"
#include "tests/transport/net/loopback.h"

namespace
{

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int count_lines(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class NetChannel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        log_ = tmpfile();
        px_dbg_start(log_, log_, log_);
        listener_ = bound_loopback(SOCK_STREAM);
        ASSERT_GE(listener_.get(), 0);
        port_ = local_port(listener_.get());
    }
    void TearDown() override
    {
        TCP_Close();
        g_info_file = nullptr;
        g_warn_file = nullptr;
        g_err_file = nullptr;
        fclose(log_);
    }
    // Connects the channel to the listener and returns the accepted peer.
    Fd connect_peer()
    {
        EXPECT_TRUE(TCP_Connect("127.0.0.1", port_, 2));
        return Fd(accept(listener_.get(), nullptr, nullptr));
    }
    std::string log()
    {
        return stream_text(log_);
    }

    FILE *log_ = nullptr;
    Fd listener_;
    int port_ = 0;
};

TEST_F(NetChannel, ConnectToARefusingPortFailsAndEmptiesTheSlot)
{
    Fd refusing = refusing_loopback_port();
    FdCapture err(stderr);
    EXPECT_FALSE(TCP_Connect("127.0.0.1", local_port(refusing.get()), 2));
    // The refusal comes as the pending error; the report shows the error
    // number as the connect left it.
    EXPECT_EQ(err.text(), std::string("Connect failed!: ") + strerror(EINPROGRESS) + "\n");
    EXPECT_EQ(NetSocketSlot(), -1);
    EXPECT_NE(log().find("TCP connect addrss=127.0.0.1, port="), std::string::npos);

    // The next connect makes a socket of its own and succeeds.
    Fd peer = connect_peer();
    EXPECT_GE(peer.get(), 0);
    EXPECT_NE(NetSocketSlot(), -1);
}

// A host with more than FD_SETSIZE files open: the channel's socket lies
// above the limit of an fd_set, and the connect must neither write past one
// nor fail.
TEST_F(NetChannel, ConnectWithADescriptorAboveTheSelectLimit)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < FD_SETSIZE + 64) {
        // Root may raise the hard limit too.
        limit.rlim_cur = FD_SETSIZE + 64;
        if (limit.rlim_max < limit.rlim_cur)
            limit.rlim_max = limit.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            GTEST_SKIP() << "cannot open enough files (a higher hard limit needs root)";
    }
    std::vector<Fd> filler;
    while (filler.empty() || filler.back().get() < FD_SETSIZE) {
        filler.emplace_back(open("/dev/null", O_RDONLY));
        ASSERT_GE(filler.back().get(), 0);
    }
    Fd peer = connect_peer();
    ASSERT_GT(NetSocketSlot(), FD_SETSIZE);
    const unsigned char ping[4] = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(TCP_Write(ping, sizeof ping, 2), sizeof ping);
    unsigned char got[4] = {};
    EXPECT_EQ(recv(peer.get(), got, sizeof got, MSG_WAITALL), 4);
    TCP_Close();
}

// A connect while the slot is in use: to the same peer the connection is
// kept; to another peer, or over a UDP channel, the slot is emptied first,
// so that the bytes that follow go where the caller asked.
TEST_F(NetChannel, ConnectWhileTheSlotIsInUse)
{
    const unsigned char ping[4] = {'p', 'i', 'n', 'g'};
    // Whether `fd` has a connection waiting to be accepted.
    auto pending = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 200) == 1;
    };
    // Whether the connected peer `fd` sees the channel's "ping".
    auto receives_ping = [&](int fd) {
        if (TCP_Write(ping, sizeof ping, 2) != sizeof ping)
            return false;
        unsigned char got[4] = {};
        return recv(fd, got, sizeof got, MSG_WAITALL) == 4 && memcmp(got, ping, 4) == 0;
    };

    {
        SCOPED_TRACE("the same peer again");
        Fd peer = connect_peer();
        EXPECT_TRUE(TCP_Connect("127.0.0.1", port_, 2));
        EXPECT_FALSE(pending(listener_.get())) << "no second connection";
        EXPECT_TRUE(receives_ping(peer.get()));
        TCP_Close();
    }
    {
        SCOPED_TRACE("another port");
        Fd first = connect_peer();
        Fd other = bound_loopback(SOCK_STREAM);
        EXPECT_TRUE(TCP_Connect("127.0.0.1", local_port(other.get()), 2));
        pollfd closed{first.get(), POLLIN, 0};
        unsigned char b;
        EXPECT_TRUE(poll(&closed, 1, 1000) == 1 && recv(first.get(), &b, 1, 0) == 0)
            << "the first connection is closed";
        ASSERT_TRUE(pending(other.get()));
        Fd second(accept(other.get(), nullptr, nullptr));
        EXPECT_TRUE(receives_ping(second.get()));
        TCP_Close();
    }
    {
        SCOPED_TRACE("a UDP channel in the slot");
        Fd agent = bound_loopback(SOCK_DGRAM);
        ASSERT_TRUE(UDP_Setup("127.0.0.1", local_port(agent.get())));
        EXPECT_TRUE(TCP_Connect("127.0.0.1", port_, 2));
        ASSERT_TRUE(pending(listener_.get())) << "a real connection reached the listener";
        Fd peer(accept(listener_.get(), nullptr, nullptr));
        EXPECT_TRUE(receives_ping(peer.get()));
        pollfd p{agent.get(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing went out as a datagram";
    }
}

TEST_F(NetChannel, NullBufferOrEmptySlotGivesZeroAtOnce)
{
    unsigned char b[8] = {};
    EXPECT_EQ(TCP_Read(b, sizeof b, 5), 0u);
    EXPECT_EQ(TCP_Write(b, sizeof b, 5), 0u);
    EXPECT_EQ(UDP_Read(b, sizeof b, 5), 0u);
    EXPECT_EQ(UDP_Write(b, sizeof b, 5), 0u);
    Fd peer = connect_peer();
    EXPECT_EQ(TCP_Read(nullptr, 8, 5), 0u);
    EXPECT_EQ(TCP_Write(nullptr, 8, 5), 0u);
}

TEST_F(NetChannel, ReadCollectsPiecesUntilTheBufferIsFull)
{
    Fd peer = connect_peer();
    std::vector<unsigned char> sent(100000);
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = static_cast<unsigned char>(i * 7);
    std::thread sender([&] {
        for (size_t at = 0; at < sent.size(); at += 10000) {
            send_all(peer.get(), sent.data() + at, 10000);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<unsigned char> got(sent.size());
    EXPECT_EQ(TCP_Read(got.data(), got.size(), 5), got.size());
    sender.join();
    EXPECT_EQ(got, sent);
}

// Twenty small pieces 1 ms apart: a read that slept a fixed 20 ms whenever
// nothing was there would need 0.4 s; waiting for readability does not.
TEST_F(NetChannel, ReadIsNotHeldToOneReceivePerPause)
{
    Fd peer = connect_peer();
    std::thread sender([&] {
        const unsigned char piece[100] = {};
        for (int i = 0; i < 20; i++) {
            send_all(peer.get(), piece, sizeof piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    unsigned char got[2000];
    const auto start = Clock::now();
    EXPECT_EQ(TCP_Read(got, sizeof got, 5), sizeof got);
    const double took = seconds_since(start);
    sender.join();
    EXPECT_LT(took, 0.3);
}

TEST_F(NetChannel, ReadOfAShortAnswerTimesOutWithTheBytesKept)
{
    Fd peer = connect_peer();
    unsigned char twenty[20];
    for (int i = 0; i < 20; i++)
        twenty[i] = static_cast<unsigned char>(0xA0 + i);
    ASSERT_TRUE(send_all(peer.get(), twenty, sizeof twenty));
    unsigned char got[32] = {};
    const auto start = Clock::now();
    EXPECT_EQ(TCP_Read(got, sizeof got, 1), 0u);
    const double took = seconds_since(start);
    EXPECT_GT(took, 0.0);
    EXPECT_LT(took, 1.5);
    EXPECT_EQ(memcmp(got, twenty, sizeof twenty), 0);
    EXPECT_EQ(got[20], 0);
    EXPECT_NE(log().find("TCPRead: timeout! error:("), std::string::npos);
}

// A peer that closes its side ends a read at once, whatever the error
// number holds (right after the connect it is EINPROGRESS): the count so far
// comes back, the bytes received stay in the buffer.
TEST_F(NetChannel, ReadEndsWhenThePeerCloses)
{
    const struct {
        const char *what;
        size_t sends; // bytes the peer sends before it closes
        bool reset;
        int wait_ms; // before the close
    } cases[] = {
        {"closed right after the connect", 0, false, 0},
        {"closed after 20 bytes", 20, false, 0},
        {"closed while the read waits", 20, false, 300},
        {"reset after 20 bytes", 20, true, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fd peer = connect_peer();
        unsigned char sent[32];
        for (size_t i = 0; i < sizeof sent; i++)
            sent[i] = static_cast<unsigned char>(0x40 + i);
        ASSERT_TRUE(send_all(peer.get(), sent, c.sends));
        if (c.reset) {
            linger hard{1, 0};
            setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
            peer.reset();
        });
        if (c.wait_ms == 0)
            closer.join();
        unsigned char got[32] = {};
        const auto start = Clock::now();
        const size_t n = TCP_Read(got, sizeof got, 5);
        const double took = seconds_since(start);
        if (closer.joinable())
            closer.join();
        EXPECT_LT(took, 1.5);
        if (!c.reset) {
            EXPECT_EQ(n, c.sends);
        }
        EXPECT_EQ(memcmp(got, sent, c.sends), 0);
        TCP_Close();
    }
}

TEST_F(NetChannel, ZeroTimeoutMakesOneAttempt)
{
    Fd peer = connect_peer();
    const unsigned char data[16] = {1, 2, 3};
    ASSERT_TRUE(send_all(peer.get(), data, sizeof data));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned char got[16] = {};
    // The data is there, yet a deadline of 0 is reached at the first test.
    EXPECT_EQ(TCP_Read(got, sizeof got, 0), 0u);
    EXPECT_EQ(memcmp(got, data, sizeof data), 0);

    EXPECT_EQ(TCP_Write(data, sizeof data, 0), sizeof data);
    const std::string text = log();
    EXPECT_EQ(count_lines(text, "TCPWrite: send 16 byte a time\n"), 1);
    EXPECT_EQ(count_lines(text, "TCPWrite: timeout!\n"), 1);
}

TEST_F(NetChannel, WriteInPiecesLogsEachPiece)
{
    Fd peer = connect_peer();
    int small = 4096;
    setsockopt(NetSocketSlot(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<unsigned char> data(100000, 0x5A);
    size_t received = 0;
    std::thread reader([&] {
        unsigned char b[1000];
        while (received < data.size()) {
            ssize_t n = recv(peer.get(), b, sizeof b, 0);
            if (n <= 0)
                break;
            received += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_EQ(TCP_Write(data.data(), data.size(), 10), data.size());
    reader.join();
    EXPECT_EQ(received, data.size());

    const std::string text = log();
    long total = 0;
    int pieces = 0;
    const std::string mark = "TCPWrite: send ";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        total += strtol(text.c_str() + at + mark.size(), nullptr, 10);
        pieces++;
    }
    EXPECT_EQ(total, 100000);
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(text.find("TCPWrite: timeout!"), std::string::npos);
}

// A peer that has gone away, with a reset or with a plain close: the send
// fails at once rather than at the deadline, the process lives on (SIGPIPE
// keeps its default action here), and the partial count comes back.
TEST_F(NetChannel, WriteToAPeerThatHasGoneEndsAtOnce)
{
    signal(SIGPIPE, SIG_DFL);
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset by the peer" : "closed by the peer");
        Fd peer = connect_peer();
        if (reset) {
            linger hard{1, 0};
            setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        peer.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<unsigned char> data(1 << 20, 1);
        const auto start = Clock::now();
        EXPECT_LT(TCP_Write(data.data(), data.size(), 5), data.size());
        EXPECT_LT(seconds_since(start), 1.0);
        TCP_Close();
    }
}

TEST(UdpChannel, UnicastSendsAndReceivesWithoutBroadcastOrBind)
{
    Fd agent = bound_loopback(SOCK_DGRAM);
    ASSERT_TRUE(UDP_Setup("127.0.0.1", local_port(agent.get())));
    int broadcast = -1;
    socklen_t len = sizeof broadcast;
    getsockopt(NetSocketSlot(), SOL_SOCKET, SO_BROADCAST, &broadcast, &len);
    EXPECT_EQ(broadcast, 0);
    EXPECT_EQ(local_port(NetSocketSlot()), 0);

    const unsigned char hello[5] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(UDP_Write(hello, sizeof hello, 2), 5u);
    unsigned char got[16];
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    ASSERT_EQ(
        recvfrom(agent.get(), got, sizeof got, 0, reinterpret_cast<sockaddr *>(&from), &fromlen),
        5);
    EXPECT_EQ(memcmp(got, hello, 5), 0);

    // One datagram, cut to the buffer; a second read times out.
    const unsigned char answer[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    sendto(agent.get(), answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&from), fromlen);
    unsigned char small[4] = {};
    EXPECT_EQ(UDP_Read(small, sizeof small, 2), 4u);
    EXPECT_EQ(small[3], 6);
    const auto start = Clock::now();
    EXPECT_EQ(UDP_Read(small, sizeof small, 1), 0u);
    EXPECT_GT(seconds_since(start), 0.9);
    UDP_Close();
    EXPECT_EQ(NetSocketSlot(), -1);
}

// Set-up only: nothing is sent.
TEST(UdpChannel, AllOnesAddressMakesABoundBroadcastChannel)
{
    ASSERT_TRUE(UDP_Setup("255.255.255.255", 161));
    int broadcast = 0;
    socklen_t len = sizeof broadcast;
    getsockopt(NetSocketSlot(), SOL_SOCKET, SO_BROADCAST, &broadcast, &len);
    EXPECT_EQ(broadcast, 1);
    EXPECT_NE(local_port(NetSocketSlot()), 0);
    UDP_Close();

    // A text that is no address is refused rather than taken for all ones.
    EXPECT_FALSE(UDP_Setup("printer.local", 161));
    EXPECT_EQ(NetSocketSlot(), -1);
}

} // namespace
