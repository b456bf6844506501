/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "tools/sim/listen_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamrik_sim
{

int open_listen_socket(int type, const std::string &address, int port, int *bound_port,
                       std::string *error)
{
    int fd = -1;
    auto fail = [&](const char *what) {
        // The message is built before close(), which may overwrite errno.
        if (error != nullptr)
            *error = std::string(what) + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    };
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        // inet_pton does not set errno for malformed text, so fail() needs a value here.
        errno = EINVAL;
        return fail("bad address");
    }
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket");
    if (type == SOCK_STREAM) {
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail("bind");
    if (type == SOCK_STREAM && listen(fd, 4) != 0)
        return fail("listen");
    // With port 0 the kernel picked the number, so it is read back from the socket.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *bound_port = ntohs(addr.sin_port);
    return fd;
}

} // namespace tamrik_sim
