/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// One TCP connect, to tell a host that does not answer from one that
// refuses, before anything is sent on the scan channel. Nothing is sent on
// the connection; it is closed at once.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "tools/tool/tool.h"

namespace tool
{
namespace
{

long long now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The connect's outcome: 0 connected, else the error (ETIMEDOUT when the
// time ran out).
int connect_within(int fd, const sockaddr_in &to, int seconds)
{
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    const long long end = now_ms() + seconds * 1000LL;
    for (;;) {
        const long long left = end - now_ms();
        if (left <= 0)
            return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready == 0 ? ETIMEDOUT : errno;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return errno;
        return error;
    }
}

} // namespace

Connect ConnectCheck(const std::string &address, int port, int seconds, std::string *why)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        *why = address + " is not a dotted IPv4 address";
        return Connect::Failed;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = std::string("no socket: ") + strerror(errno);
        return Connect::Failed;
    }
    const int error = connect_within(fd, to, seconds);
    close(fd);
    const std::string at = address + " port " + std::to_string(port);
    if (error == 0)
        return Connect::Open;
    if (error == ETIMEDOUT) {
        *why = "no answer from " + at + " within " + std::to_string(seconds) + " s";
        return Connect::Silent;
    }
    if (error == ECONNREFUSED) {
        *why = address + " refused port " + std::to_string(port);
        return Connect::Refused;
    }
    *why = "cannot reach " + at + ": " + strerror(error);
    return Connect::Failed;
}

} // namespace tool
