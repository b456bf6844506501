/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "tools/sim/tcp_server.h"

#include "tools/sim/listen_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace tamrik_sim
{

namespace
{

constexpr int kPollSliceMs = 50;

// Monotonic, so setting the system clock cannot stretch or cut a pause. 2 s and 350000000 ns give
// 2350.
long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

TcpServer::TcpServer(DeviceModel &model) : model_(model) {}

TcpServer::~TcpServer()
{
    stop();
}

bool TcpServer::start(const std::string &address, int port, std::string *error)
{
    listen_fd_ = open_listen_socket(SOCK_STREAM, address, port, &port_, error);
    if (listen_fd_ < 0)
        return false;
    // Cleared before the thread exists: after an earlier stop() it is still true, and run() would
    // return at once.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void TcpServer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    // Closed only after the join, since run() polls this descriptor. The -1 below lets the
    // destructor call stop() again without a second close.
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

void TcpServer::run()
{
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, kPollSliceMs) <= 0)
            continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++connections_;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        model_.note("open");
        serve(fd);
        close(fd);
        model_.disconnected();
        model_.note("close");
    }
}

// One connection: feed what the host sends to the model, carry out what the
// model does next. Returns when the host leaves, the model drops the line or
// the server stops.
void TcpServer::serve(int fd)
{
    uint8_t buf[65536];
    // Reads what has arrived, waiting at most wait_ms; false when the host
    // has gone.
    auto pump_input = [&](int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return true;
        // MSG_DONTWAIT keeps the thread from blocking when poll reported data that is no longer
        // there; EAGAIN then counts as still connected.
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        model_.host_bytes(buf, static_cast<size_t>(n));
        return true;
    };

    while (!stop_) {
        if (!pump_input(0))
            return;
        std::optional<Output> out = model_.next_output();
        if (!out) {
            if (!pump_input(kPollSliceMs))
                return;
            continue;
        }
        switch (out->kind) {
        case Output::Drop:
            shutdown(fd, SHUT_RDWR);
            return;
        case Output::Pause: {
            // Silent, but still listening (and recording).
            const long long until = now_ms() + out->pause_ms;
            while (!stop_ && now_ms() < until) {
                // A pause of 120 ms without input waits about 50, 50 and 20 ms.
                const long long left = until - now_ms();
                if (!pump_input(static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs)))
                    return;
            }
            break;
        }
        case Output::Send: {
            size_t done = 0;
            while (done < out->bytes.size()) {
                if (stop_)
                    return;
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, kPollSliceMs) <= 0)
                    continue;
                // May take only part: if 60000 of 100000 bytes are accepted, the next round sends
                // 40000 from offset 60000. MSG_NOSIGNAL turns a vanished host into an error return
                // instead of SIGPIPE.
                const ssize_t n = send(fd, out->bytes.data() + done, out->bytes.size() - done,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR)
                        continue;
                    return;
                }
                done += static_cast<size_t>(n);
            }
            break;
        }
        }
    }
}

} // namespace tamrik_sim
