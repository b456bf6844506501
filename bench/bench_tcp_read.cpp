/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// Bytes per second of TCP_Read receiving a 16 MiB stream over loopback from a
// sender that writes 32 KiB at a time, against a plain blocking recv loop on
// the same kind of stream (same 64 KiB receive buffer) in the same run.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "transport/net_channels.h"
#include "tests/transport/net/loopback.h"

namespace
{

// The stream must be a whole multiple of kPiece, here 512 pieces, because send_stream sends only
// full pieces and would otherwise overshoot.
constexpr size_t kStream = 16u << 20;
constexpr size_t kPiece = 32u << 10;

void send_stream(int fd)
{
    static const std::vector<unsigned char> piece(kPiece, 0xA5);
    for (size_t sent = 0; sent < kStream; sent += kPiece)
        if (!send_all(fd, piece.data(), kPiece))
            return;
}

void BM_TCP_Read(benchmark::State &state)
{
    Fd listener = bound_loopback(SOCK_STREAM);
    const int port = local_port(listener.get());
    std::vector<unsigned char> buffer(kStream);
    for (auto _ : state) {
        // The kernel completes the connection in the listener's queue, so this can return before
        // accept is called on the same thread.
        if (!TCP_Connect("127.0.0.1", port, 2)) {
            state.SkipWithError("connect failed");
            break;
        }
        Fd peer(accept(listener.get(), nullptr, nullptr));
        // The sender needs its own thread: 16 MiB is more than the socket buffers normally hold,
        // so sending it all before reading would block for good.
        std::thread sender(send_stream, peer.get());
        const size_t got = TCP_Read(buffer.data(), buffer.size(), 30);
        // The join comes before the checks because a thread must be joined before it is destroyed,
        // and the sender uses peer's descriptor until it ends.
        sender.join();
        // Closing comes before the length check, so a short read also ends its connection.
        TCP_Close();
        if (got != kStream) {
            state.SkipWithError("short read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStream);
}

void BM_PlainRecv(benchmark::State &state)
{
    Fd listener = bound_loopback(SOCK_STREAM);
    const sockaddr_in to = loopback_address(local_port(listener.get()));
    std::vector<unsigned char> buffer(kStream);
    for (auto _ : state) {
        Fd fd(socket(AF_INET, SOCK_STREAM, 0));
        int rcvbuf = 65536;
        // As in the receive buffer's usual handling, the size has to be in place before connect,
        // when the TCP window scaling is settled.
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        Fd peer(accept(listener.get(), nullptr, nullptr));
        std::thread sender(send_stream, peer.get());
        size_t got = 0;
        while (got < kStream) {
            ssize_t n = recv(fd.get(), buffer.data() + got, kStream - got, 0);
            // recv returns whatever has arrived, so got advances by varying amounts. An end or
            // error leaves it below kStream, which is reported after the join.
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        sender.join();
        if (got != kStream) {
            state.SkipWithError("short read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStream);
}

// Wall time is used because time spent waiting for data and the sender thread's work do not appear
// in the main thread's CPU time.
BENCHMARK(BM_TCP_Read)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainRecv)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
